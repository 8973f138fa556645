// The test command handler: statements: prepare, parameters, execution and result sets.
#include "support/test_command_handler.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"

namespace revurov::testing {

bool TTestCommandHandler::ParamCarriesIn(int32_t aType) { return aType == 0 || aType == 1 || aType == 3; }

// Types 2, 3 and 4 carry a value out, so type 3 carries values both in and out.
bool TTestCommandHandler::ParamCarriesOut(int32_t aType) { return aType == 2 || aType == 3 || aType == 4; }

// A negative count reads no parameters. A length of zero or less leaves the data empty and reads
// no list markers.
auto TTestCommandHandler::ReadStatementParams(TnxReader& aReader, int32_t aCount) -> std::vector<TStatementParam> {
  std::vector<TStatementParam> params(static_cast<size_t>(std::max(aCount, 0)));
  for (TStatementParam& param : params) {
    param.name = aReader.ReadString();
    param.type = aReader.ReadInteger();
    param.dataType = aReader.ReadInteger();
    const int32_t len = aReader.ReadInteger();
    if (len > 0) {
      param.data.resize(static_cast<size_t>(len));
      aReader.ReadListBegin();
      aReader.Read(param.data.data(), len);
      aReader.ReadListEnd();
    }
  }
  return params;
}

// Writes the asked count, then for each asked parameter its data type and a length, followed by
// the bytes in a list only when the length is nonzero. A parameter that carries nothing out, or
// has no held parameter of the same name, gets length 0. When several held parameters share a
// name, the last one wins.
std::vector<uint8_t> TTestCommandHandler::StatementParamsBack(const TServerStatement& aStatement,
                                                  const std::vector<TStatementParam>& aAsked) {
  return Tagged([&](TnxWriter& w) {
    w.WriteInteger(static_cast<int32_t>(aAsked.size()));
    for (const TStatementParam& asked : aAsked) {
      w.WriteInteger(asked.dataType);
      if (!ParamCarriesOut(asked.type)) {
        w.WriteInteger(0);
        continue;
      }
      std::vector<uint8_t> value;
      for (const TStatementParam& held : aStatement.params)
        if (held.name == asked.name) value = held.data;
      w.WriteInteger(static_cast<int32_t>(value.size()));
      if (value.empty()) continue;
      w.WriteListBegin();
      w.Write(value.data(), static_cast<int64_t>(value.size()));
      w.WriteListEnd();
    }
  });
}

// Produces a 4-byte length followed by the raw bytes, so "abc" gives 7 bytes. An empty detail
// gives an empty block, not a zero length.
std::vector<uint8_t> TTestCommandHandler::DetailBlock(const std::string& aDetail) {
  if (aDetail.empty()) return {};
  std::vector<uint8_t> out = U32(static_cast<uint32_t>(aDetail.size()));
  out.insert(out.end(), aDetail.begin(), aDetail.end());
  return out;
}

auto TTestCommandHandler::RunStatement(TServerStatement& aStatement) -> TAnswer {
  auto script = Statements.find(aStatement.text);
  if (aStatement.text.empty() || script == Statements.end()) return {nxeInvalidParameter, {}};
  const TStatementScript& run = script->second;
  // The statement is recorded before any outcome and before outputs are written. LastStatementRun
  // therefore sees the parameters as they were given, even when execution fails.
  thLastStatementRun = aStatement;
  if (run.execCode != 0) return {run.execCode, DetailBlock(run.detail)};
  // Input values are gathered before outputs overwrite them, and resultFor chooses the result
  // table from these values.
  std::vector<std::vector<uint8_t>> given;
  for (TStatementParam& param : aStatement.params) {
    given.push_back(param.data);
    if (!ParamCarriesOut(param.type)) continue;
    auto out = run.outputs.find(param.name);
    // An output with no scripted value is cleared, except for type 3, which keeps its input.
    if (out != run.outputs.end()) param.data = out->second;
    else if (param.type != 3) param.data.clear();
  }
  const std::u16string table = run.resultFor ? run.resultFor(given) : run.resultTable;
  std::vector<uint8_t> block;
  // A scripted result block replaces the built one. The built block holds the records read, the
  // log line count, and each log line with its 4-byte length.
  if (run.resultBlock) {
    block = *run.resultBlock;
  } else {
    auto add = [&block](const std::vector<uint8_t>& aBytes) { block.insert(block.end(), aBytes.begin(), aBytes.end()); };
    add(U32(static_cast<uint32_t>(run.recordsRead)));
    add(U32(static_cast<uint32_t>(run.log.size())));
    for (const std::string& line : run.log) {
      add(U32(static_cast<uint32_t>(line.size())));
      block.insert(block.end(), line.begin(), line.end());
    }
  }
  auto withBlock = [&block](std::vector<uint8_t> aOut) {
    aOut.insert(aOut.end(), block.begin(), block.end());
    return aOut;
  };
  // With no result table, the answer is a zero cursor ID, then the rows affected unless a scripted
  // block is used, then the block.
  if (table.empty()) {
    std::vector<uint8_t> out = U32(0);
    if (!run.resultBlock) {
      const std::vector<uint8_t> rows = U32(static_cast<uint32_t>(run.rowsAffected));
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return {0, withBlock(std::move(out))};
  }
  const TCursorTable* found = nullptr;
  // Names are matched as ASCII without case, and the last matching entry wins.
  for (const auto& [name, entry] : CursorTables)
    if (platform::AsciiSameText(name, table)) found = &entry;
  if (!found) return {nxeTableDoesNotExist, {}};
  // Cursor IDs come from the same counter that numbers statements and tasks.
  const uint32_t id = ++thLastID;
  thCursors.insert(id);
  // A result set reads in a real index: the table's default one when none is set.
  const int32_t indexID = found->indexID < 0 ? 0 : found->indexID;
  thCursorIndex[id] = indexID;
  thCursorState[id].table = table;
  // The answer holds the cursor ID, the table's dictionary bytes, one live flag byte and the index
  // ID, followed by the block.
  std::vector<uint8_t> out = U32(id);
  out.insert(out.end(), found->dictionary.begin(), found->dictionary.end());
  out.push_back(run.live ? 1 : 0);
  const std::vector<uint8_t> index = U32(static_cast<uint32_t>(indexID));
  out.insert(out.end(), index.begin(), index.end());
  return {0, withBlock(std::move(out))};
}

// Runs prepare, set parameters, execute and get parameters in one request. The answer starts with
// the phase byte of the last phase reached and adds one length-prefixed block per phase. A failed
// prepare gives the phase byte 1, a length and the detail. A success without getParams ends at
// phase 3, with two empty blocks before the execution data.
auto TTestCommandHandler::ExecDirectAnswer(TnxReader& aReader) -> TAnswer {
  TServerStatement statement;
  statement.database = static_cast<uint32_t>(aReader.ReadInteger());
  statement.timeout = static_cast<uint32_t>(aReader.ReadInteger());
  aReader.ReadInteger();  // statement type
  const std::u16string text = aReader.ReadString();
  const int32_t count = aReader.ReadInteger();
  // This flag follows only a positive count, and only the value 3 asks for parameters back.
  const bool getParams = count > 0 && aReader.ReadInteger() == 3;
  statement.params = ReadStatementParams(aReader, count);
  aReader.ReadInteger();  // open mode
  // The database is checked only after the whole request has been read.
  if (!thDatabases.count(statement.database)) return {nxeInvalidHandle, {}};
  std::vector<uint8_t> out{0};
  auto block = [&](uint8_t aPhase, const std::vector<uint8_t>& aBytes) {
    out[0] = aPhase;
    const std::vector<uint8_t> len = U32(static_cast<uint32_t>(aBytes.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), aBytes.begin(), aBytes.end());
  };
  auto script = Statements.find(text);
  if (script == Statements.end()) {
    block(1, {});
    return {nxeInvalidParameter, out};
  }
  const TStatementScript& run = script->second;
  if (run.prepareCode != 0) {
    block(1, DetailBlock(run.detail));
    return {run.prepareCode, out};
  }
  block(1, {});
  // The text is kept only once preparation has passed.
  statement.text = text;
  if (run.setParamsCode != 0) {
    block(2, DetailBlock(run.detail));
    return {run.setParamsCode, out};
  }
  block(2, {});
  TAnswer exec = RunStatement(statement);
  block(3, exec.data);
  if (exec.code != 0) return {exec.code, out};
  if (getParams && run.getParamsCode != 0) {
    block(4, DetailBlock(run.detail));
    return {run.getParamsCode, out};
  }
  // The parameters sent back are the ones RunStatement rewrote, asked for with the full list that
  // came in.
  if (getParams) block(4, StatementParamsBack(statement, statement.params));
  return {0, out};
}

// 0x242 is the direct form. Messages 0x241, 0x402, 0x4F0 and 0x4FF start with a raw 4-byte handle,
// and the rest are tagged. 0x241 opens a statement on a database from the handle and a second raw
// word; every other message needs a known statement.
auto TTestCommandHandler::StatementAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader)
    -> TAnswer {
  if (aMsgID == 0x242) return ExecDirectAnswer(aReader);
  const bool raw = aMsgID == 0x241 || aMsgID == 0x402 || aMsgID == 0x4F0 || aMsgID == 0x4FF;
  if (raw && aRequest.size() < 4) return {nxeInvalidParameter, {}};
  const uint32_t id = raw ? platform::LoadU32(aRequest.data()) : static_cast<uint32_t>(aReader.ReadInteger());
  if (aMsgID == 0x241) {
    // A missing second word is also answered as an invalid handle.
    if (!thDatabases.count(id) || aRequest.size() < 8) return {nxeInvalidHandle, {}};
    const uint32_t statement = ++thLastID;
    thStatements[statement] = {id, platform::LoadU32(aRequest.data() + 4), {}, {}};
    return {0, U32(statement)};
  }
  auto it = thStatements.find(id);
  if (it == thStatements.end()) return {nxeInvalidHandle, {}};
  TServerStatement& statement = it->second;
  switch (aMsgID) {
    case 0x401: {
      aReader.ReadInteger();  // statement type
      std::u16string text = aReader.ReadWideString_();
      auto script = Statements.find(text);
      // An unknown text or a failed prepare leaves the earlier text in place.
      if (script == Statements.end()) return {nxeInvalidParameter, {}};
      if (script->second.prepareCode != 0) return {script->second.prepareCode, DetailBlock(script->second.detail)};
      statement.text = std::move(text);
      return {};
    }
    case 0x402:
      return RunStatement(statement);
    case 0x403: {
      const int32_t count = aReader.ReadInteger();
      // This is the same flag that ExecDirectAnswer compares with 3; here it is only skipped.
      if (count > 0) aReader.ReadInteger();
      statement.params = ReadStatementParams(aReader, count);
      auto script = Statements.find(statement.text);
      if (script != Statements.end() && script->second.setParamsCode != 0)
        return {script->second.setParamsCode, DetailBlock(script->second.detail)};
      return {};
    }
    case 0x404: {
      std::vector<TStatementParam> asked(static_cast<size_t>(std::max(aReader.ReadInteger(), 0)));
      for (TStatementParam& param : asked) {
        param.name = aReader.ReadString();
        param.type = aReader.ReadInteger();
        param.dataType = aReader.ReadInteger();
      }
      auto script = Statements.find(statement.text);
      if (script != Statements.end() && script->second.getParamsCode != 0)
        return {script->second.getParamsCode, DetailBlock(script->second.detail)};
      return {0, StatementParamsBack(statement, asked)};
    }
    case 0x4F0:
      if (aRequest.size() < 8) return {nxeInvalidParameter, {}};
      statement.timeout = platform::LoadU32(aRequest.data() + 4);
      return {};
    // Any other message, 0x4FF included, frees the statement.
    default:
      thStatements.erase(it);
      return {};
  }
}

// Copies the last run's text and its name and value pairs while holding the lock.
auto TTestCommandHandler::LastStatementRun() const
    -> std::pair<std::u16string, std::vector<std::pair<std::u16string, std::vector<uint8_t>>>> {
  std::lock_guard<std::mutex> lock(thLock);
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> params;
  for (const TStatementParam& param : thLastStatementRun.params) params.emplace_back(param.name, param.data);
  return {thLastStatementRun.text, params};
}

}  // namespace revurov::testing
