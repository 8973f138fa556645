// The test command handler: transactions, object options, table requests and tasks.
#include "support/test_command_handler.h"

#include <algorithm>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"

namespace revurov::testing {

// Raises the error and catches it at once so that it passes through nxConvertException. Only
// exceptions derived from std::exception are caught.
void TTestCommandHandler::KeepErrorText(uint32_t aCode, const std::u16string& aText) {
  try {
    RaiseError(aCode, aText);
  } catch (const std::exception& e) {
    nxConvertException(e);
  }
}

// Messages from 0x911 on are the forms of 0x901 onward shifted by 0x10, and they answer with the
// transaction state. 0x902 reads its context tagged; the others take it as a raw 4-byte word.
auto TTestCommandHandler::TransactionAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader)
    -> TAnswer {
  const bool stated = aMsgID >= 0x911;
  const TnxMsgID op = stated ? aMsgID - 0x10 : aMsgID;
  uint32_t context = 0;
  if (op == 0x902) {
    context = static_cast<uint32_t>(aReader.ReadInteger());
  } else {
    if (aRequest.size() < 4) return {nxeInvalidParameter, {}};
    context = platform::LoadU32(aRequest.data());
  }
  // operator[] creates the context's entry on first use.
  TTrans& t = thTrans[context];
  uint32_t code = 0;
  switch (op) {
    case 0x901:
    case 0x902: {
      bool snapshot = false;
      if (op == 0x901) {
        // The snapshot flag is the sixth request byte, and a shorter request starts without a
        // snapshot.
        snapshot = aRequest.size() >= 6 && aRequest[5] != 0;
      } else {
        aReader.ReadBoolean();
        snapshot = aReader.ReadBoolean();
      }
      // A level below 0 means no transaction is open. Only the start that brings the level to 0
      // sets the start LSN and snapshot: if thLastLSN is 4, it becomes 5 and the LSN becomes 500.
      // Nested starts keep the existing values.
      if (++t.level == 0) {
        t.startLSN = ++thLastLSN * 100;
        t.snapshot = snapshot;
      }
      break;
    }
    case 0x903:
    case 0x904:
      // Ending with no open transaction fails. Leaving the outermost transaction clears the start
      // LSN and snapshot.
      if (t.level < 0) {
        code = nxeNoTransaction;
      } else if (--t.level < 0) {
        t.startLSN = 0;
        t.snapshot = false;
      }
      break;
    case 0x906: {
      // The raw form answers with only the level, as 4 bytes.
      if (!stated) return {0, U32(static_cast<uint32_t>(t.level))};
      // Tagged uses one stream per thread: the parts are made one by one.
      std::vector<uint8_t> out = Tagged([&](TnxWriter& w) {
        w.WriteInteger(t.level);
        w.WriteBoolean(true);
      });
      const std::vector<uint8_t> state = TransactionState(t.level, t.snapshot, t.startLSN);
      out.insert(out.end(), state.begin(), state.end());
      return {0, out};
    }
    default:
      break;
  }
  if (!stated) return {code, {}};
  return {code, TransactionState(t.level, t.snapshot, t.startLSN)};
}

// The low four bits pick the operation, and the other bits together with the leading handle pick
// the option list. Operation 3 sets a name to an empty value and 4 sets it to the value read next.
// Operations 5 and 6 return one value, and any other operation writes the whole list.
auto TTestCommandHandler::ObjectOptionAnswer(TnxMsgID aMsgID, TnxReader& aReader) -> TAnswer {
  const TnxMsgID base = aMsgID & ~0xFu;
  platform::TStringList& options = thObjectOptions[{base, static_cast<uint32_t>(aReader.ReadInteger())}];
  switch (aMsgID & 0xF) {
    case 3:
      options.SetValues(aReader.ReadString(), u"");
      return {};
    case 4: {
      const std::u16string name = aReader.ReadString();
      options.SetValues(name, aReader.ReadString());
      return {};
    }
    case 5:
    case 6: {
      const std::u16string value = options.Values(aReader.ReadString());
      return {0, Tagged([&](TnxWriter& w) { w.WriteString(value); })};
    }
    default:
      return {0, Tagged([&](TnxWriter& w) { w.WriteStrings(options); })};
  }
}

auto TTestCommandHandler::NewTask() -> TAnswer {
  const uint32_t id = ++thLastID;
  thTasks.insert(id);
  return {0, U32(id)};
}

// Tables is keyed by the database's path, and operator[] gives an empty list for a path that has
// none.
std::vector<std::u16string>* TTestCommandHandler::DatabaseTables(uint32_t aDatabase) {
  auto it = thDatabases.find(aDatabase);
  if (it == thDatabases.end()) return nullptr;
  return &Tables[it->second];
}

auto TTestCommandHandler::TableAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader)
    -> TAnswer {
  // 0x251 answers the free space as 8 bytes. 0x253 answers the path, replaced by its alias when
  // one exists, as 2 bytes per UTF-16 unit.
  if (aMsgID == 0x251 || aMsgID == 0x253) {
    if (aRequest.size() < 4 || !thDatabases.count(platform::LoadU32(aRequest.data()))) return {nxeInvalidHandle, {}};
    if (aMsgID == 0x251) {
      std::vector<uint8_t> out(8);
      platform::StoreU64(out.data(), static_cast<uint64_t>(FreeSpace));
      return {0, out};
    }
    std::u16string path = thDatabases[platform::LoadU32(aRequest.data())];
    if (auto alias = FindAlias(path); alias != Aliases.end()) path = alias->second;
    std::vector<uint8_t> out(path.size() * 2);
    for (size_t i = 0; i < path.size(); ++i) platform::StoreU16(out.data() + 2 * i, path[i]);
    return {0, out};
  }
  // The password leads $215, $21E and $224.
  const bool passwordFirst = aMsgID == 0x215 || aMsgID == 0x21E || aMsgID == 0x224;
  // Leading fields are skipped in request order: first the password, then a boolean for 0x215.
  if (passwordFirst) aReader.ReadString();
  if (aMsgID == 0x215) aReader.ReadBoolean();
  const uint32_t database = static_cast<uint32_t>(aReader.ReadInteger());
  std::vector<std::u16string>* tables = DatabaseTables(database);
  if (!tables) return {nxeInvalidHandle, {}};
  auto find = [&](const std::u16string& aName) {
    return std::find_if(tables->begin(), tables->end(),
                        [&](const std::u16string& t) { return platform::AsciiSameText(t, aName); });
  };
  if (aMsgID == 0x211) {
    aReader.ReadBoolean();
    aReader.ReadInteger();
    aReader.ReadString();
  }
  const std::u16string table = aReader.ReadString();
  // Existence is checked by case-insensitive ASCII name.
  const bool known = find(table) != tables->end();
  switch (aMsgID) {
    case 0x211:
      // Creating a known name succeeds without adding a duplicate, and the cached list replies are
      // dropped either way.
      if (!known) tables->push_back(table);
      thListReplies.clear();  // the table list changed
      return {};
    case 0x721:
      return {0, {static_cast<uint8_t>(known)}};
    case 0x224:
      return known ? TAnswer{0, U32(AutoInc)} : TAnswer{nxeTableDoesNotExist, {}};
    case 0x717: {
      // The new name is read before the existence check. A known table is renamed in place and
      // keeps its position in the list.
      const std::u16string newName = aReader.ReadString();
      if (!known) return {nxeTableDoesNotExist, {}};
      *find(table) = newName;
      thListReplies.clear();
      return {};
    }
    case 0x718:
      if (!known) return {nxeTableDoesNotExist, {}};
      tables->erase(find(table));
      thListReplies.clear();
      return {};
    case 0x271:
    case 0x272: {
      aReader.ReadString();  // password
      // Streams are keyed by table, "|" and stream name. Reading an unknown key answers empty, and
      // writing fills size zero bytes before reading the data over them.
      const std::u16string key = table + u"|" + aReader.ReadString();
      if (aMsgID == 0x271) return {0, thStreams[key]};
      const int64_t size = aReader.ReadInt64();
      aReader.FlushBuffer();
      std::vector<uint8_t>& stream = thStreams[key];
      stream.assign(static_cast<size_t>(size), 0);
      if (size > 0) aReader.Read(stream.data(), size);
      return {};
    }
    case 0x21C: case 0x21D: case 0x712: case 0x713: case 0x714: case 0x71A:
      if (!known) return {nxeTableDoesNotExist, {}};
      return NewTask();
    default:
      // Other messages only report whether the table exists.
      return known ? TAnswer{} : TAnswer{nxeTableDoesNotExist, {}};
  }
}

// 0x503 reads the task tagged, and the others read it as a raw 4-byte word. Every task reports the
// shared TaskStatus with start time 1 and snapshot time 2. 0x502 only records the cancel and keeps
// the task, while any other message frees it.
auto TTestCommandHandler::TaskAnswer(TnxMsgID aMsgID, const std::vector<uint8_t>& aRequest, TnxReader& aReader)
    -> TAnswer {
  uint32_t task = 0;
  if (aMsgID == 0x503) {
    task = static_cast<uint32_t>(aReader.ReadInteger());
  } else {
    if (aRequest.size() < 4) return {nxeInvalidParameter, {}};
    task = platform::LoadU32(aRequest.data());
  }
  if (!thTasks.count(task)) return {nxeInvalidHandle, {}};
  const TTaskStatus& st = TaskStatus;
  TnxTaskStatus status;
  status.tsStartTime = 1;
  status.tsSnapshotTime = 2;
  status.tsTotalRecs = st.totalRecs;
  status.tsRecsRead = st.recsRead;
  status.tsErrorCode = st.errorCode;
  status.tsPercentDone = st.percentDone;
  status.tsFinished = st.finished;
  status.tsErrorMessage = st.errorMessage;
  switch (aMsgID) {
    case 0x501:
      return {0, TaskStatusRaw(status)};
    case 0x502:
      thCancelled.push_back(task);
      return {};
    case 0x503:
      return {0, TaskStatusTagged(status)};
    default:
      thTasks.erase(task);
      return {};
  }
}

}  // namespace revurov::testing
