// The in-process server's bodies, compiled once for every test and
// benchmark that serves through it.
#include "support/in_process_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/field_descriptor.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/mapper_descriptors.h"
#include "dictionary/engine_records.h"
#include "dictionary/engine_types.h"
#include "dictionary/filters/filter_engines.h"
#include "engine/abstract_cursor.h"
#include "engine/abstract_database.h"
#include "engine/abstract_session.h"
#include "engine/abstract_statement.h"
#include "engine/abstract_task_info.h"
#include "engine/abstract_trans_context.h"
#include "engine/batch_stream.h"
#include "engine/extendable_object.h"
#include "engine/remote/remote_cursor.h"
#include "engine/timeout_object.h"
#include "lowlevel/errors/error_codes.h"
#include "lowlevel/streams/exception_conversion.h"
#include "lowlevel/streams/memory_stream.h"
#include "lowlevel/streams/tagged_stream.h"
#include "platform/rtl/endian.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/server_engine.h"
#include "server/server_session.h"
#include "server/startup.h"
#include "support/engine_fixture.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"
#include "support/test_command_handler.h"

namespace revurov::testing {

// With an empty aFolder the server makes and owns a TempDir and serves from its directory;
// otherwise it serves from aFolder with a trailing slash added. folder_'s initializer reads
// ownFolder_, so ownFolder_ has to be set up first.
TInProcessServer::TInProcessServer(const std::string& aFolder, int32_t aMaxRAM)
    : ownFolder_(aFolder.empty() ? std::make_unique<TempDir>() : nullptr),
      folder_(ownFolder_ ? ownFolder_->Dir() : WithSlash(aFolder)) {
  // The engine gets its readings and its RAM cap while it is still inactive, and only then is
  // switched on.
  engine_->SetReadings(FixedReadings());
  engine_->SetMaxRAM(aMaxRAM);
  engine_->SetActive(true);
  // A "seed" session is opened for the harness's own use: Seed, Direct and SeedDatabase go through
  // it. If it fails to open, seed_ stays null, Seed does nothing and SeedDatabase returns nullptr.
  TnxAbstractServerObject* session = nullptr;
  if (engine_->SessionOpenEx(session, u"seed", u"", u"seed", 10000, nxInProcessClientVersion) == 0)
    seed_ = static_cast<TnxAbstractSession*>(session);
}

// Teardown runs in this order: the served sessions, then the databases the seed session opened,
// then the seed session itself, and last the engine is switched off.
TInProcessServer::~TInProcessServer() {
  // The map is swapped out under lock_, so each session is then freed without lock_ held. An
  // Answer that is already running therefore never waits on lock_ behind this destructor.
  std::map<TnxSessionID, std::shared_ptr<TServed>> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    served.swap(served_);
  }
  for (auto& [id, s] : served) {
    // Taking the session's own lock waits for an Answer still serving that session before its
    // objects are freed.
    std::lock_guard<std::mutex> guard(s->lock);
    FreeSession(*s);
  }
  // Databases opened through seed_ are freed before seed_ itself.
  for (auto& [key, db] : seedDatabases_) db->Free();
  if (seed_) seed_->Free();
  engine_->SetActive(false);
}

TnxServerEngine& TInProcessServer::Engine() { return *engine_; }

// The result is folder_ (which ends in '/'), then AliasFolderName, then '/'. For example, folder_
// "/tmp/s/" and alias "My DB" give "/tmp/s/alias_My_DB/".
std::u16string TInProcessServer::FolderOf(const std::u16string& aAlias) const {
  return platform::Utf8ToUtf16(folder_) + AliasFolderName(aAlias) + u"/";
}

// The database is opened once per alias through the seed session and then cached. The result is
// nullptr when there is no seed session or the open failed; a failed open is not cached.
TnxAbstractDatabase* TInProcessServer::Direct(const std::u16string& aAlias) {
  std::lock_guard<std::mutex> guard(lock_);
  return SeedDatabase(aAlias);
}

// lock_ is released on return, so the pointer is only good while no RemoveSession or destructor
// frees that session.
TnxAbstractSession* TInProcessServer::ServerSession(TnxSessionID aSessionID) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = served_.find(aSessionID);
  return it == served_.end() ? nullptr : it->second->session;
}

// Opens an engine session for a client session ID and registers it. The session is opened at the
// lower of the client's version and the server version being played. For example, suppose
// nxInProcessClientVersion were 9. Then aServerVersion 5 with client 7 gives server 5 and session
// version 5, and aServerVersion 0 with client 7 gives server 9 and version 7.
uint32_t TInProcessServer::AddSession(TnxSessionID aSessionID, const std::u16string& aUserName,
                                      const std::u16string& aPassword, int32_t aClientVersion,
                                      int32_t& aServerVersion) {
  // aServerVersion comes as the model's: an older server is played by
  // speaking its version.
  const int32_t server = std::min(aServerVersion > 0 ? aServerVersion : nxInProcessClientVersion,
                                  nxInProcessClientVersion);
  // The negotiated version is kept in clientVersion, and that value later decides how dictionaries
  // are written for this session.
  const int32_t version = std::min(aClientVersion, server);
  TnxAbstractServerObject* session = nullptr;
  // The session is opened before lock_ is taken, so other sessions are not held up while it opens.
  const uint32_t result = engine_->SessionOpenEx(session, aUserName, aPassword, u"127.0.0.1", 10000, version);
  // On failure nothing is registered and aServerVersion is left as it came in.
  if (result != 0) return result;
  auto served = std::make_shared<TServed>();
  served->session = static_cast<TnxAbstractSession*>(session);
  served->clientVersion = version;
  aServerVersion = server;
  std::lock_guard<std::mutex> guard(lock_);
  // The entry becomes visible to Answer only once its session exists, so Answer never finds an
  // entry with an unopened session.
  served_[aSessionID] = std::move(served);
  return 0;
}

// The entry is taken out under lock_ and freed under the session's own lock. An Answer that
// already copied the shared_ptr keeps TServed alive, and afterwards sees a null session. An
// unknown ID gives nxeInvalidHandle.
uint32_t TInProcessServer::RemoveSession(TnxSessionID aSessionID) {
  std::shared_ptr<TServed> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = served_.find(aSessionID);
    if (it == served_.end()) return nxeInvalidHandle;
    served = std::move(it->second);
    served_.erase(it);
  }
  std::lock_guard<std::mutex> guard(served->lock);
  FreeSession(*served);
  return 0;
}

// The shared_ptr is copied under lock_, and then served->lock serializes the requests of one
// session while other sessions run in parallel.
TInProcessServer::TAnswer TInProcessServer::Answer(TnxMsgID aMsgID, TnxSessionID aSessionID,
                                                   const std::vector<uint8_t>& aRequest) {
  std::shared_ptr<TServed> served;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = served_.find(aSessionID);
    if (it != served_.end()) served = it->second;
  }
  if (!served) return {nxeInvalidHandle};
  std::lock_guard<std::mutex> guard(served->lock);
  // The session is null when RemoveSession or the destructor freed it after this request found the
  // entry.
  if (!served->session) return {nxeInvalidHandle};
  // Only the three batch reads (handled in CursorRequest) may refill the kept batch stream. Any
  // other request drops it, so the next batch read starts a new stream instead of continuing the
  // old one.
  if (aMsgID != 0x381 && aMsgID != 0x385 && aMsgID != 0x885) served->batch.reset();
  // A payload that is short or malformed makes the reader throw, and the exception becomes the
  // answer's code rather than escaping to the client side.
  try {
    return Serve(*served, aMsgID, aRequest);
  } catch (const std::exception& e) {
    // A request that does not read as its layout says.
    return {nxConvertException(e)};
  }
}

// Brings the seed session's aliases in line with the model. It adds model aliases that are missing
// (compared as ASCII without case), after creating their folders. It deletes aliases it added
// earlier that the model no longer names. Then it builds the model's tables and rows.
void TInProcessServer::Seed(const TTestCommandHandler& aModel) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!seed_) return;
  // held is listed before any alias is added. Aliases added in this call are therefore never
  // considered for deletion below, and the model wants them anyway.
  TnxAliasDescriptors held;
  seed_->AliasGetList(held);
  for (const auto& [alias, path] : aModel.Aliases) {
    bool known = false;
    for (const auto& entry : held)
      if (platform::AsciiSameText(entry->adAlias, alias)) known = true;
    if (known) continue;
    // The alias folder has to exist before AliasAdd points the alias at it.
    std::filesystem::create_directories(folder_ + platform::Utf16ToUtf8(AliasFolderName(alias)));
    // Only aliases this call managed to add are recorded as seeded. That record is what later
    // allows deleting them.
    if (seed_->AliasAdd(alias, FolderOf(alias), false) == 0) seededAliases_.insert(alias);
  }
  for (const auto& entry : held) {
    bool wanted = false;
    for (const auto& [alias, path] : aModel.Aliases)
      if (platform::AsciiSameText(entry->adAlias, alias)) wanted = true;
    // Only what the model seeded goes with it; aliases the engine's
    // clients added stay.
    if (!wanted && seededAliases_.erase(entry->adAlias)) {
      // A cached database of the alias is freed and forgotten before the alias goes. Otherwise a
      // later SeedDatabase would hand out a database of a deleted alias.
      auto db = seedDatabases_.find(entry->adAlias);
      if (db != seedDatabases_.end()) {
        db->second->Free();
        seedDatabases_.erase(db);
      }
      seed_->AliasDelete(entry->adAlias);
    }
  }
  // Plain tables are built once per alias and table name. SeedPlainTable skips any pair it has
  // built before.
  for (const auto& [alias, tables] : aModel.Tables)
    for (const auto& table : tables) SeedPlainTable(alias, table);
  // Cursor tables and rows are not tied to one alias: each is built and filled in every alias the
  // model names.
  for (const auto& [alias, path] : aModel.Aliases) {
    for (const auto& [table, shape] : aModel.CursorTables) SeedCursorTable(alias, table, shape.dictionary);
    for (const auto& [table, rows] : aModel.CursorRows) SeedRows(alias, table, rows.records);
  }
}

// For example, "/tmp/x" becomes "/tmp/x/", and "/tmp/x/" stays as it is.
std::string TInProcessServer::WithSlash(const std::string& aFolder) {
  return aFolder.back() == '/' ? aFolder : aFolder + "/";
}

// ASCII letters and digits are kept; every other code unit, including any non-ASCII one, becomes
// '_'. For example, "Sales-2" gives "alias_Sales_2".
std::u16string TInProcessServer::AliasFolderName(const std::u16string& aAlias) {
  std::u16string name;
  for (char16_t c : aAlias) name += (c < 0x80 && std::isalnum(static_cast<int>(c))) ? c : u'_';
  return u"alias_" + name;
}

// The kept batch stream is released before the session whose cursor filled it is freed. session is
// set to null so that a late Answer on this TServed returns nxeInvalidHandle and a second call
// frees nothing.
void TInProcessServer::FreeSession(TServed& aServed) {
  aServed.batch.reset();
  if (aServed.session) aServed.session->Free();
  aServed.session = nullptr;
}

// Callers hold lock_: Direct and Seed take it before coming here. Databases are opened read-write
// and shared, with a timeout of 10000.
TnxAbstractDatabase* TInProcessServer::SeedDatabase(const std::u16string& aAlias) {
  auto it = seedDatabases_.find(aAlias);
  if (it != seedDatabases_.end()) return it->second;
  if (!seed_) return nullptr;
  TnxAbstractDatabase* db = nullptr;
  if (seed_->DatabaseOpen(db, u"Name", aAlias, nullptr, omReadWrite, smShared, 10000) != 0) return nullptr;
  seedDatabases_[aAlias] = db;
  return db;
}

// The "alias|table" key is marked before the database is even looked up. A pair is therefore tried
// only once per server, even if that attempt fails.
void TInProcessServer::SeedPlainTable(const std::u16string& aAlias, const std::u16string& aTable) {
  if (!seeded_.insert(aAlias + u"|" + aTable).second) return;
  TnxAbstractDatabase* db = SeedDatabase(aAlias);
  if (!db) return;
  TnxDataDictionary dictionary;
  dictionary.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
  // The table has a single Int32 field, ID. Overwrite is false and the result is ignored, so a
  // table that already exists is left as it is.
  db->TableBuild(false, aTable, u"", &dictionary, tsPersistent, false);
}

void TInProcessServer::SeedCursorTable(const std::u16string& aAlias, const std::u16string& aTable,
                                       const std::vector<uint8_t>& aDictionary) {
  // An empty dictionary returns before the pair is marked. A later model that brings the
  // dictionary's bytes can therefore still build the table.
  if (aDictionary.empty() || !seeded_.insert(aAlias + u"|" + aTable).second) return;
  TnxAbstractDatabase* db = SeedDatabase(aAlias);
  if (!db) return;
  // The stream reads a private copy of the model's dictionary bytes, so aDictionary itself is
  // never handed to the stream.
  std::vector<uint8_t> bytes = aDictionary;
  TnxStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TnxDataDictionary dictionary;
  // The dictionary is read from the stream under the table's name and then built as a persistent
  // table, without overwriting.
  dictionary.ReadFromStream(stream, aTable);
  db->TableBuild(false, aTable, u"", &dictionary, tsPersistent, false);
}

void TInProcessServer::SeedRows(const std::u16string& aAlias, const std::u16string& aTable,
                                const std::vector<std::vector<uint8_t>>& aRecords) {
  // The last rows seeded are kept per "alias|table", so seeding the same rows again does nothing.
  // They are stored before the database work, so they stay recorded even when that work fails.
  auto& last = seededRows_[aAlias + u"|" + aTable];
  if (last == aRecords) return;
  last = aRecords;
  TnxAbstractDatabase* db = SeedDatabase(aAlias);
  // The table is emptied first, so that after seeding it holds exactly the model's rows. If
  // emptying fails, for example because the table is absent, no rows go in.
  if (!db || db->TableEmpty(aTable, u"") != 0) return;
  TnxAbstractCursor* cursor = nullptr;
  if (db->CursorOpen(cursor, aTable, u"", omReadWrite, smShared, 10000, u"", -1, false, 0, 500, nullptr) != 0)
    return;
  for (const auto& record : aRecords) {
    // Each record is copied into a buffer of its own before the insert. Insert results are not
    // checked.
    std::vector<uint8_t> buffer = record;
    cursor->RecordInsert(nxltNoLock, buffer.data(), nullptr);
  }
  cursor->Free();
}

// Reads a 32-bit value at aOffset, or 0 when the request is too short. For example, a 6-byte
// request gives 0 at offset 4, since 4 + 4 > 6. A short fixed payload therefore reads as zeros
// rather than throwing.
uint32_t TInProcessServer::At32(const std::vector<uint8_t>& aRequest, size_t aOffset) {
  return aRequest.size() >= aOffset + 4 ? platform::LoadU32(aRequest.data() + aOffset) : 0;
}

// Same as At32 for 16 bits: the value is 0 unless aOffset + 2 bytes are present.
uint16_t TInProcessServer::At16(const std::vector<uint8_t>& aRequest, size_t aOffset) {
  return aRequest.size() >= aOffset + 2 ? platform::LoadU16(aRequest.data() + aOffset) : 0;
}

// Same for one byte: the value is 0 when aOffset is past the end.
uint8_t TInProcessServer::At8(const std::vector<uint8_t>& aRequest, size_t aOffset) {
  return aRequest.size() > aOffset ? aRequest[aOffset] : 0;
}

// The record comes as an integer length followed by a list holding the raw bytes. A length outside
// 0..0xFFFF throws nxeInvalidParameter, which Answer turns into the reply code.
std::vector<uint8_t> TInProcessServer::ReadRecord(TnxReader& aReader) {
  const int32_t length = aReader.ReadInteger();
  if (length < 0 || length > 0xFFFF) throw EnxBaseException(nxeInvalidParameter);
  std::vector<uint8_t> record(static_cast<size_t>(length));
  aReader.ReadListBegin();
  // An empty list is opened and closed without any read.
  if (length) aReader.Read(record.data(), length);
  aReader.ReadListEnd();
  return record;
}

// Copies the list's strings in order into the name-list reply format.
std::vector<uint8_t> TInProcessServer::Strings(const platform::TStringList& aList) {
  std::vector<std::u16string> names;
  for (int i = 0; i < aList.Count(); ++i) names.push_back(aList[i]);
  return TTestCommandHandler::NameList(names);
}

// aKind 0 reads the current record, 1 the next and 2 the prior, matching 0x321 + aKind. The buffer
// holds at least one byte. A zero aLength passes null, so the cursor moves without copying.
TInProcessServer::TAnswer TInProcessServer::Read(TnxAbstractCursor& aCursor, int aKind, uint32_t aLength,
                                                 TnxLockType aLock) {
  TnxFieldsDescriptor* fields = aCursor.TableDescriptor() ? &aCursor._Dictionary()->FieldsDescriptor() : nullptr;
  const size_t recordLength = fields ? static_cast<size_t>(fields->RecordLength()) : 0;
  std::vector<uint8_t> record(std::max<size_t>(recordLength, 1));
  uint8_t* into = aLength ? record.data() : nullptr;
  const uint32_t code = aKind == 1   ? aCursor.RecordGetNext(aLock, into)
                        : aKind == 2 ? aCursor.RecordGetPrior(aLock, into)
                                     : aCursor.RecordGet(aLock, into);
  if (code != 0) return {code};
  // The reply is cut to min(aLength, record length). With a 120-byte record, aLength 40 gives 40
  // bytes and aLength 500 gives 120. A cursor without a table descriptor gives an empty reply.
  record.resize(std::min<size_t>(aLength, recordLength));
  return {0, std::move(record)};
}

// The reply is exactly aSize bytes; when GetBookmark fails, only its code is returned.
TInProcessServer::TAnswer TInProcessServer::BookmarkOf(TnxAbstractCursor& aCursor, uint32_t aSize) {
  std::vector<uint8_t> bookmark(aSize);
  if (const uint32_t r = aCursor.GetBookmark(bookmark.data(), aSize)) return {r};
  return {0, std::move(bookmark)};
}

// The chained read travels in ahead under aReadID, with its own code. The main answer can
// therefore carry aCode 0 while the read that follows it failed.
TInProcessServer::TAnswer TInProcessServer::Chained(uint32_t aCode, TnxMsgID aReadID, TAnswer aRead) {
  TAnswer answer{aCode};
  answer.ahead.emplace_back(aReadID, std::move(aRead));
  return answer;
}

std::vector<uint8_t> TInProcessServer::State(TnxAbstractTransContext& aContext) {
  TnxTransactionInfo info;
  // tiLevel is preset to -1, so if TransactionGetInfo fails (its result is not checked) the state
  // reports level -1.
  info.tiLevel = -1;
  aContext.TransactionGetInfo(info, false);
  return TTestCommandHandler::Tagged([&](TnxWriter& w) { TTestCommandHandler::WriteTransactionInfo(w, info); });
}

TInProcessServer::TAnswer TInProcessServer::Serve(TServed& aServed, TnxMsgID aMsgID,
                                                  const std::vector<uint8_t>& aRequest) {
  // The reader runs over a private copy of the payload. The switch covers session, database, task,
  // option and context requests. Anything else is checked against kRoutedRequests and passed to
  // the handler for its range.
  std::vector<uint8_t> copy = aRequest;
  TnxStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TnxReader reader(in);
  TnxAbstractSession& session = *aServed.session;
  switch (aMsgID) {
    // ---- the session ----
    case 0x104: {
      TnxAliasDescriptors list;
      if (const uint32_t r = session.AliasGetList(list)) return {r};
      std::vector<std::pair<std::u16string, std::u16string>> aliases;
      for (const auto& entry : list) aliases.emplace_back(entry->adAlias, entry->adPath);
      return {0, TTestCommandHandler::AliasList(aliases)};
    }
    case 0x106: {
      // Fields are read into locals first because the order in which a call's arguments are
      // evaluated is unspecified. The reader has to take the fields in payload order, so only the
      // last field may be read inside the call.
      const std::u16string alias = reader.ReadString();
      const std::u16string path = reader.ReadString();
      return {session.AliasAdd(alias, path, reader.ReadBoolean())};
    }
    case 0x107:
      return {session.AliasDelete(reader.ReadString())};
    case 0x108: {
      const std::u16string alias = reader.ReadString();
      const std::u16string name = reader.ReadString();
      const std::u16string path = reader.ReadString();
      return {session.AliasModify(alias, name, path, reader.ReadBoolean())};
    }
    case 0x109: {
      std::u16string path;
      if (const uint32_t r = session.AliasGetPath(reader.ReadString(), path)) return {r};
      return {0, TTestCommandHandler::Tagged([&](TnxWriter& w) { w.WriteString(path); })};
    }
    // Fields come in this order: type, alias, context ID, open mode, share mode, timeout. A
    // context ID of 0 means no context; any other ID that is unknown gives nxeInvalidHandle.
    case 0x122: {
      const std::u16string type = reader.ReadString();
      const std::u16string alias = reader.ReadString();
      const auto contextID = static_cast<uint32_t>(reader.ReadInteger());
      const auto openMode = static_cast<TnxOpenMode>(reader.ReadInteger());
      const auto shareMode = static_cast<TnxShareMode>(reader.ReadInteger());
      const auto timeout = static_cast<uint32_t>(reader.ReadInteger());
      TnxAbstractTransContext* context = nullptr;
      if (contextID != 0 && !(context = Find<TnxAbstractTransContext>(aServed, contextID))) return {nxeInvalidHandle};
      TnxAbstractDatabase* db = nullptr;
      if (const uint32_t r = session.DatabaseOpen(db, type, alias, context, openMode, shareMode, timeout)) return {r};
      // When no context was given and the database made its own, that context's ID goes back to
      // the client so it can address it; otherwise 0 is sent.
      const uint32_t own = !context && db->OwnsTransContext() ? db->TransContext()->RemoteID() : 0;
      return {0, TTestCommandHandler::DatabaseOpenReply(own, db->RemoteID())};
    }
    case 0x151: {
      // The payload must carry at least its first 32-bit value, which is handed to
      // TransContextCreate.
      if (aRequest.size() < 4) return {nxeInvalidParameter};
      TnxAbstractTransContext* context = nullptr;
      if (const uint32_t r = session.TransContextCreate(context, At32(aRequest, 0))) return {r};
      return {0, TTestCommandHandler::U32(context->RemoteID())};
    }
    case 0x1F3: case 0x1F4: case 0x1F5: case 0x1F6: case 0x1F7: case 0x1F8:
      // The low hex digit picks the option operation in Option. For example, 0x1F4 & 0xF is 4,
      // which is OptionSet on the session.
      return Option(session, aMsgID & 0xF, reader);
    case 0x1F0: case 0x1F1: case 0x1F2: case 0x1F9:
      // These IDs are answered with success and nothing is done.
      return {};
    // ---- databases ----
    case 0x2FF: case 0x223: case 0x226: {
      // These three carry the database ID as a raw 32-bit value at offset 0 rather than as a
      // tagged integer.
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, At32(aRequest, 0));
      if (!db) return {nxeInvalidHandle};
      if (aMsgID == 0x2FF) return {db->Close()};
      platform::TStringList list;
      const uint32_t r = aMsgID == 0x223 ? db->TableGetList(list) : db->GetChangedTables(list);
      if (r != 0) return {r};
      return {0, Strings(list)};
    }
    case 0x211: case 0x717: case 0x718: case 0x719: case 0x721: {
      // Here the database ID comes as a tagged integer, and the table name follows for every ID
      // but 0x211.
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      if (aMsgID == 0x211) {
        // Read into locals in payload order, for the same reason as above: argument order is
        // unspecified.
        const bool overwrite = reader.ReadBoolean();
        const auto scope = static_cast<TnxTableScope>(reader.ReadInteger());
        const std::u16string password = reader.ReadString();
        const std::u16string table = reader.ReadString();
        TnxDataDictionary dictionary;
        dictionary.ReadFromReader(reader);
        return {db->TableBuild(overwrite, table, password, &dictionary, scope, false)};
      }
      const std::u16string table = reader.ReadString();
      if (aMsgID == 0x717) {
        const std::u16string newName = reader.ReadString();
        return {db->TableRename(table, newName, reader.ReadString())};
      }
      const std::u16string password = reader.ReadString();
      if (aMsgID == 0x718) return {db->TableDelete(table, password)};
      if (aMsgID == 0x719) return {db->TableEmpty(table, password)};
      bool exists = false;
      if (const uint32_t r = db->TableExists(table, password, exists, false)) return {r};
      // Existence is answered as a single byte, 0 or 1.
      return {0, {static_cast<uint8_t>(exists)}};
    }
    case 0x712: case 0x713: case 0x71A: case 0x21C: case 0x21D: {
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      const std::u16string table = reader.ReadString();
      const std::u16string password = reader.ReadString();
      // Each of these starts a task and answers with its ID. A call that succeeds without giving a
      // task is answered nxeInvalidHandle.
      TnxAbstractTaskInfo* task = nullptr;
      uint32_t r = 0;
      if (aMsgID == 0x712) {
        r = db->TablePack(table, password, task);
      } else if (aMsgID == 0x713) {
        const std::u16string index = reader.ReadString();
        r = db->TableRebuildIndex(table, password, index, reader.ReadInteger(), task);
      } else if (aMsgID == 0x71A) {
        r = db->TableRecover(table, password, task);
      } else if (aMsgID == 0x21C) {
        TnxAbstractDatabase* target =
            Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
        if (!target) return {nxeInvalidHandle};
        r = db->TableBackup(table, password, target, task);
      } else {
        const bool raw = reader.ReadBoolean();
        r = db->TableVerifyChecksum(table, password, raw, reader.ReadBoolean(), task);
      }
      if (r != 0) return {r};
      if (!task) return {nxeInvalidHandle};
      return {0, TTestCommandHandler::U32(task->RemoteID())};
    }
    case 0x21B: case 0x716: case 0x271: case 0x272: {
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      const std::u16string table = reader.ReadString();
      // All four read three strings after the table name. What the second and third mean depends
      // on the request, and 0x716 adds an integer.
      const std::u16string second = reader.ReadString();
      const std::u16string third = reader.ReadString();
      if (aMsgID == 0x21B) return {db->TableChangePassword(table, second, third)};
      if (aMsgID == 0x716) return {db->TableDropIndex(table, second, third, reader.ReadInteger())};
      TnxMemoryStream stream(-1);
      if (aMsgID == 0x271) {
        if (const uint32_t r = db->TableStreamRead(table, second, third, stream)) return {r};
        const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
        // The table stream's bytes are returned as they are, with no length prefix.
        return {0, std::vector<uint8_t>(bytes, bytes + stream.GetSize())};
      }
      // The declared size may not exceed the whole payload, so a false size cannot make the buffer
      // larger than the request itself.
      const int64_t size = reader.ReadInt64();
      if (size < 0 || size > static_cast<int64_t>(aRequest.size())) return {nxeInvalidParameter};
      reader.FlushBuffer();
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      if (size) reader.Read(bytes.data(), size);
      stream.Write(bytes.data(), size);
      // The stream is rewound so TableStreamWrite reads it from the start.
      stream.SetPosition(0);
      return {db->TableStreamWrite(table, second, third, stream)};
    }
    case 0x21E: case 0x215: {
      // In these two requests the password (and for 0x215 a boolean) comes before the database ID,
      // unlike the other database requests.
      const std::u16string password = reader.ReadString();
      const bool newDefault = aMsgID == 0x215 && reader.ReadBoolean();
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      const std::u16string table = reader.ReadString();
      if (aMsgID == 0x21E) {
        // The standalone descriptor is owned here and freed once the call returns.
        const std::unique_ptr<TnxFieldDescriptor> field = TnxFieldDescriptor::CreateStandaloneFromReader(reader);
        return {db->TableAddField(table, password, field.get())};
      }
      const std::unique_ptr<TnxIndexDescriptor> index = TnxIndexDescriptor::CreateStandaloneFromReader(reader);
      return {db->TableAddIndex(table, password, index.get(), newDefault)};
    }
    case 0x714: {
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      const std::u16string table = reader.ReadString();
      const std::u16string password = reader.ReadString();
      TnxDataDictionary dictionary;
      dictionary.ReadFromReader(reader);
      // A table mapper descriptor follows the dictionary in the payload and is owned here during
      // the restructure.
      const std::unique_ptr<TnxBaseTableMapperDescriptor> mapper =
          TnxBaseTableMapperDescriptor::CreateFromReader(reader);
      TnxAbstractTaskInfo* task = nullptr;
      if (const uint32_t r = db->TableRestructure(table, password, &dictionary, mapper.get(), false, task)) return {r};
      if (!task) return {nxeInvalidHandle};
      return {0, TTestCommandHandler::U32(task->RemoteID())};
    }
    case 0x224: {
      // Here too the password precedes the database ID, and the table name comes last.
      const std::u16string password = reader.ReadString();
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      uint32_t value = 0;
      if (const uint32_t r = db->TableAutoIncGet(reader.ReadString(), password, value)) return {r};
      return {0, TTestCommandHandler::U32(value)};
    }
    case 0x251: case 0x253: {
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, At32(aRequest, 0));
      if (!db) return {nxeInvalidHandle};
      if (aMsgID == 0x251) {
        int64_t free = 0;
        if (const uint32_t r = db->GetFreespace(free)) return {r};
        // The free space is sent as 8 bytes.
        std::vector<uint8_t> out(8);
        platform::StoreU64(out.data(), static_cast<uint64_t>(free));
        return {0, std::move(out)};
      }
      std::u16string path;
      if (const uint32_t r = db->GetPath(path)) return {r};
      // The path is sent as 2-byte code units with no length and no terminator. For example, "ab"
      // gives 4 bytes.
      std::vector<uint8_t> out(path.size() * 2);
      for (size_t i = 0; i < path.size(); ++i) platform::StoreU16(out.data() + 2 * i, path[i]);
      return {0, std::move(out)};
    }
    case 0x232: case 0x233: case 0x234: case 0x235:
      return CursorOpen(aServed, aMsgID, reader);
    case 0x722: case 0x725: {
      TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!db) return {nxeInvalidHandle};
      const std::u16string table = reader.ReadString();
      const std::u16string password = reader.ReadString();
      TnxDataDictionary dictionary;
      if (const uint32_t r = db->TableGetDictionary(table, password, &dictionary)) return {r};
      // 0x725 carries the client's cached dictionary: an unused boolean, a GUID and a current ID.
      // The current ID is read only when the GUIDs match, which is harmless because nothing is
      // read after it.
      if (aMsgID == 0x725) {
        reader.ReadBoolean();
        const platform::TGUID guid = reader.ReadGuid();
        // "Cache is valid": the client holds this very version.
        if (guid == dictionary.Guid() && reader.ReadInteger() == dictionary.CurrentID()) return {2};
      }
      TnxMemoryStream stream(-1);
      // The dictionary is written in the form of the version negotiated for this session in
      // AddSession.
      dictionary.WriteToStream(stream, static_cast<uint32_t>(aServed.clientVersion));
      const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
      return {0, std::vector<uint8_t>(bytes, bytes + stream.GetSize())};
    }
    // ---- tasks ----
    case 0x501: case 0x502: case 0x503: case 0x5FF: {
      // 0x503 carries the task ID as a tagged integer; the others carry it raw at offset 0. 0x501
      // and 0x503 differ only in the status format of the reply.
      const uint32_t id = aMsgID == 0x503 ? static_cast<uint32_t>(reader.ReadInteger()) : At32(aRequest, 0);
      TnxAbstractTaskInfo* task = Find<TnxAbstractTaskInfo>(aServed, id);
      if (!task) return {nxeInvalidHandle};
      if (aMsgID == 0x502) return {task->Cancel()};
      if (aMsgID == 0x5FF) return {task->Close()};
      bool completed = false;
      TnxTaskStatus status;
      if (const uint32_t r = task->GetStatus(completed, status)) return {r};
      return {0, aMsgID == 0x501 ? TTestCommandHandler::TaskStatusRaw(status)
                                 : TTestCommandHandler::TaskStatusTagged(status)};
    }
    // ---- options of a database, cursor, statement, task or context ----
    case 0x2F3: case 0x2F4: case 0x2F5: case 0x2F6: case 0x2F7: case 0x2F8:
    case 0x3F3: case 0x3F4: case 0x3F5: case 0x3F6: case 0x3F7: case 0x3F8:
    case 0x4F3: case 0x4F4: case 0x4F5: case 0x4F6: case 0x4F7: case 0x4F8:
    case 0x5F3: case 0x5F4: case 0x5F5: case 0x5F6: case 0x5F7: case 0x5F8:
    case 0x9F3: case 0x9F4: case 0x9F5: case 0x9F6: case 0x9F7: case 0x9F8: {
      // Any object kind found by ID is served here. The low hex digit picks the operation, exactly
      // as for the session.
      TnxExtendableServerObject* object =
          Find<TnxExtendableServerObject>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!object) return {nxeInvalidHandle};
      return Option(*object, aMsgID & 0xF, reader);
    }
    case 0x2F0: case 0x3F0: case 0x4F0: case 0x5F0: case 0x9F0: {
      // ID at offset 0 and timeout at offset 4. A payload shorter than 8 bytes sets a timeout of
      // 0.
      TnxAbstractTimeoutObject* object = Find<TnxAbstractTimeoutObject>(aServed, At32(aRequest, 0));
      if (!object) return {nxeInvalidHandle};
      object->SetTimeout(At32(aRequest, 4));
      return {};
    }
    // ---- transaction contexts ----
    case 0x9FF: {
      TnxAbstractTransContext* context = Find<TnxAbstractTransContext>(aServed, At32(aRequest, 0));
      return {context ? context->Close() : nxeInvalidHandle};
    }
    // 0x911 to 0x916 are the same operations as 0x901 to 0x906, and they also return the context's
    // transaction state.
    case 0x901: case 0x902: case 0x903: case 0x904: case 0x905: case 0x906:
    case 0x911: case 0x912: case 0x913: case 0x914: case 0x915: case 0x916:
      return Transaction(aServed, aMsgID, aRequest, reader);
    default:
      break;
  }
  // Checked before any payload is: an unknown ID among the cursor, blob,
  // filter, stream and statement requests answered 9986 or 9990 for a
  // short payload or a missing object instead of 12289.
  if (!kRoutedRequests.count(aMsgID)) return {nxeCapabilityNotSupported};
  // The blob, filter and stream ranges lie inside 0x300 to 0x3FF, so they are tested before the
  // general cursor range below. Otherwise CursorRequest would take them.
  if ((aMsgID >= 0x891 && aMsgID <= 0x89B) || (aMsgID >= 0xA91 && aMsgID <= 0xA9B) ||
      (aMsgID >= 0x39B && aMsgID <= 0x39D))
    return BlobRequest(aServed, aMsgID, reader);
  if (aMsgID == 0x304 || (aMsgID >= 0x361 && aMsgID <= 0x36D))
    return FilterRequest(aServed, aMsgID, aRequest);
  if (aMsgID >= 0x3A2 && aMsgID <= 0x3A7) return StreamRequest(aServed, aMsgID, aRequest, reader);
  if ((aMsgID >= 0x300 && aMsgID < 0x400) || aMsgID == 0x807 || aMsgID == 0x885 || aMsgID == 0x87C ||
      aMsgID == 0x87D)
    return CursorRequest(aServed, aMsgID, aRequest);
  if (aMsgID == 0x241 || aMsgID == 0x242 || (aMsgID >= 0x400 && aMsgID < 0x500))
    return StatementRequest(aServed, aMsgID, aRequest, reader);
  // An ID listed as routed that no range claims is answered as not supported.
  return {nxeCapabilityNotSupported};
}

// aDigit 3 clears, 4 sets, 5 gets, 6 gets the effective value, 7 lists, and any other digit (8
// from the callers) lists the effective options.
TInProcessServer::TAnswer TInProcessServer::Option(TnxExtendableServerObject& aObject, uint32_t aDigit,
                                                   TnxReader& aReader) {
  switch (aDigit) {
    case 3:
      return {aObject.OptionClear(aReader.ReadString())};
    case 4: {
      const std::u16string name = aReader.ReadString();
      return {aObject.OptionSet(name, aReader.ReadString())};
    }
    case 5: case 6: {
      std::u16string value;
      const std::u16string name = aReader.ReadString();
      const uint32_t r = aDigit == 5 ? aObject.OptionGet(name, value) : aObject.OptionGetEffective(name, value);
      if (r != 0) return {r};
      return {0, TTestCommandHandler::Tagged([&](TnxWriter& w) { w.WriteString(value); })};
    }
    default: {
      platform::TStringList list;
      const uint32_t r = aDigit == 7 ? aObject.OptionList(list) : aObject.OptionListEffective(list);
      if (r != 0) return {r};
      return {0, TTestCommandHandler::Tagged([&](TnxWriter& w) { w.WriteStrings(list); })};
    }
  }
}

TInProcessServer::TAnswer TInProcessServer::CursorOpen(TServed& aServed, TnxMsgID aMsgID, TnxReader& aReader) {
  // The request's layout depends on aMsgID; the helper returns one common form.
  const auto request = TTestCommandHandler::ReadCursorOpenRequest(aMsgID, aReader);
  TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, request.database);
  if (!db) return {nxeInvalidHandle};
  TnxAbstractCursor* cursor = nullptr;
  // A negative filter timeout means the default of 500.
  const uint32_t filterTimeout = request.filterTimeout < 0 ? 500u : static_cast<uint32_t>(request.filterTimeout);
  if (const uint32_t r = db->CursorOpen(cursor, request.table, request.password,
                                        static_cast<TnxOpenMode>(request.openMode),
                                        static_cast<TnxShareMode>(request.shareMode),
                                        static_cast<uint32_t>(request.timeout), request.indexName, request.indexID,
                                        false, static_cast<TnxCursorOpenOptions>(request.openOptions),
                                        filterTimeout, nullptr))
    return {r};
  int32_t index = -1;
  cursor->GetIndexID(index);
  TnxDataDictionary* dictionary = cursor->_Dictionary();
  // The dictionary is flagged to follow when the request is 0x232, or when the client's cached
  // GUID or current ID differs from the cursor's dictionary.
  const bool follows = aMsgID == 0x232 || !(request.guid == dictionary->Guid()) ||
                       request.currentID != dictionary->CurrentID();
  TnxMemoryStream stream(-1);
  // The dictionary is written in the form of the session's negotiated version.
  dictionary->WriteToStream(stream, static_cast<uint32_t>(aServed.clientVersion));
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  const std::vector<uint8_t> written(bytes, bytes + stream.GetSize());
  return {0, TTestCommandHandler::CursorOpenReply(aMsgID, cursor->RemoteID(), index, follows, -1, written)};
}

TInProcessServer::TAnswer TInProcessServer::CursorRequest(TServed& aServed, TnxMsgID aMsgID,
                                                          const std::vector<uint8_t>& aRequest) {
  std::vector<uint8_t> copy = aRequest;
  TnxStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TnxReader reader(in);
  // Tagged payloads lead with the cursor's ID as a tagged integer.
  static const std::set<TnxMsgID> kTagged = {0x307, 0x807, 0x312, 0x313, 0x314, 0x318, 0x331, 0x332,
                                             0x335, 0x336, 0x337, 0x338, 0x378, 0x379, 0x37C, 0x37D,
                                             0x37E, 0x87C, 0x87D, 0x3C2};
  // For a raw ID the length check comes after the read. At32 has already returned 0 for a short
  // payload, and that payload is then refused. A bad tagged ID throws and is converted in Answer.
  const uint32_t id = kTagged.count(aMsgID) ? static_cast<uint32_t>(reader.ReadInteger()) : At32(aRequest, 0);
  if (!kTagged.count(aMsgID) && aRequest.size() < 4) return {nxeInvalidParameter};
  TnxAbstractCursor* cursor = Find<TnxAbstractCursor>(aServed, id);
  if (!cursor) return {nxeInvalidHandle};
  switch (aMsgID) {
    case 0x3FF:
      return {cursor->Close()};
    case 0x301:
      return {cursor->SetToBegin()};
    case 0x303:
      return {cursor->SetToEnd()};
    // The cursor moves to the start (0x305) or end (0x306), then reads the next or prior record of
    // At16(4) bytes. That read follows as a 0x322 or 0x323 reply.
    case 0x305: case 0x306: {
      const uint32_t r = aMsgID == 0x305 ? cursor->SetToBegin() : cursor->SetToEnd();
      if (r != 0) return {r};
      return Chained(0, aMsgID == 0x305 ? 0x322 : 0x323,
                     Read(*cursor, aMsgID == 0x305 ? 1 : 2, At16(aRequest, 4)));
    }
    // Layout: the lock type is the byte at 4 and the length the 16 bits at 5. 0x321 reads the
    // current record, 0x322 the next and 0x323 the prior.
    case 0x321: case 0x322: case 0x323:
      return Read(*cursor, static_cast<int>(aMsgID - 0x321), At16(aRequest, 5),
                  static_cast<TnxLockType>(At8(aRequest, 4)));
    case 0x302: {
      TnxAbstractCursor* other = Find<TnxAbstractCursor>(aServed, At32(aRequest, 4));
      if (!other) return {nxeInvalidHandle};
      return {cursor->SetToCursor(other)};
    }
    case 0x311:
      // Bookmark sizes are capped at 0xFFFF before the buffer is made.
      if (At32(aRequest, 4) > 0xFFFF) return {nxeInvalidParameter};
      return BookmarkOf(*cursor, At32(aRequest, 4));
    case 0x313: {
      // The bookmark comes as a length-prefixed list, like a record.
      const std::vector<uint8_t> bookmark = ReadRecord(reader);
      std::vector<uint8_t> held = bookmark;
      return {cursor->SetToBookmark(held.data(), static_cast<uint32_t>(held.size()))};
    }
    case 0x307: case 0x807: {
      TnxAbstractCursor* other = Find<TnxAbstractCursor>(aServed, static_cast<uint32_t>(reader.ReadInteger()));
      if (!other) return {nxeInvalidHandle};
      // Then come: flip (not used), read length and bookmark size (not used). 0x807 adds the other
      // cursor's record cache info and its held-back bookmark.
      reader.ReadBoolean();  // flip order
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();  // bookmark size
      if (aMsgID == 0x807) {
        SkipRecordCacheInfo(reader);
        // The other cursor's held-back bookmark is where it stands.
        if (const uint32_t r = ToBookmark(*other, ReadHeldBookmark(reader))) return {r};
      }
      if (const uint32_t r = cursor->SetToCursor(other)) return {r};
      // A zero length asks for no record, so nothing is chained.
      if (!length) return {};
      return Chained(0, 0x321, Read(*cursor, 0, length));
    }
    case 0x312: {
      const auto size = static_cast<uint32_t>(reader.ReadInteger());
      std::vector<uint8_t> first = ReadSized(reader, size);
      std::vector<uint8_t> second = ReadSized(reader, size);
      TValueRelationship relation = 0;
      if (const uint32_t r = cursor->CompareBookmarks(first.data(), second.data(), size, relation)) return {r};
      // The relationship goes out as one signed byte; for example, -1 becomes 0xFF.
      return {0, {static_cast<uint8_t>(static_cast<int8_t>(relation))}};
    }
    case 0x314: {
      // Fields in order: size, bookmark, chained message ID, length, two unused integers, flip. A
      // chained ID of 0 means no read follows.
      const auto size = static_cast<uint32_t>(reader.ReadInteger());
      std::vector<uint8_t> bookmark = ReadSized(reader, size);
      const auto chained = static_cast<TnxMsgID>(reader.ReadInteger());
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();
      reader.ReadInteger();
      const bool flip = reader.ReadBoolean();
      if (const uint32_t r = cursor->SetToBookmark(bookmark.data(), size)) return {r};
      if (!chained) return {};
      return ChainedRead(*cursor, chained, length, flip);
    }
    case 0x316: case 0x319: {
      // 0x319 first positions on a bookmark: its 16-bit size is at 5 and its bytes from 7. A size
      // of 10 needs at least 17 bytes. Both requests then answer the record number, with byte 4 as
      // the flag.
      if (aMsgID == 0x319) {
        const size_t size = At16(aRequest, 5);
        if (aRequest.size() < 7 + size) return {nxeInvalidParameter};
        if (const uint32_t r = ToBookmark(*cursor, std::vector<uint8_t>(aRequest.begin() + 7,
                                                                       aRequest.begin() + 7 + size)))
          return {r};
      }
      uint32_t recNo = 0;
      if (const uint32_t r = cursor->RecNoGet(recNo, At8(aRequest, 4) != 0)) return {r};
      return {0, TTestCommandHandler::U32(recNo)};
    }
    case 0x317:
      return {cursor->RecNoSet(At32(aRequest, 4), At8(aRequest, 8) != 0)};
    case 0x318: {
      // After the number is set, 0x324 lets ChainedRead pick whichever read succeeds first.
      const auto recNo = static_cast<uint32_t>(reader.ReadInteger());
      const bool flip = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      if (const uint32_t r = cursor->RecNoSet(recNo, flip)) return {r};
      return ChainedRead(*cursor, 0x324, length, flip);
    }
    case 0x373: case 0x37A: {
      // Fixed header: 32-bit values at 4 and 8, an action byte at 12, a flag at 13. The key is all
      // the rest, from 14 for 0x373 or from 19 for 0x37A. 0x37A also holds a read length at 14 and
      // flip at 18.
      const size_t keyAt = aMsgID == 0x373 ? 14 : 19;
      if (aRequest.size() < keyAt) return {nxeInvalidParameter};
      std::vector<uint8_t> key = KeyBytes(*cursor, aRequest, keyAt, aRequest.size() - keyAt);
      const uint32_t r = cursor->SetToKey(static_cast<TnxSearchKeyAction>(aRequest[12]),
                                          static_cast<int32_t>(At32(aRequest, 4)),
                                          static_cast<int32_t>(At32(aRequest, 8)), aRequest[13] != 0, key.data());
      // 0x373 ends after the positioning; 0x37A goes on to a chained read.
      if (r != 0 || aMsgID == 0x373) return {r};
      return ChainedRead(*cursor, 0x324, At16(aRequest, 14), aRequest[18] != 0);
    }
    case 0x374: {
      // The key starts at 19; the record length is at 14 and the wanted bookmark size at 16. Flags
      // at 12, 13 and 18 go to RecordGetForKey.
      if (aRequest.size() < 19) return {nxeInvalidParameter};
      std::vector<uint8_t> key = KeyBytes(*cursor, aRequest, 19, aRequest.size() - 19);
      const uint32_t length = At16(aRequest, 14);
      // The buffer holds a full record, however short the requested length, and is cut to
      // min(length, record length) afterwards.
      std::vector<uint8_t> record(std::max<size_t>(RecordLengthOf(*cursor), 1));
      const uint32_t r = cursor->RecordGetForKey(static_cast<int32_t>(At32(aRequest, 4)),
                                                 static_cast<int32_t>(At32(aRequest, 8)), aRequest[18] != 0,
                                                 key.data(), length ? record.data() : nullptr, aRequest[12] != 0,
                                                 aRequest[13] != 0);
      if (r != 0) return {r};
      record.resize(std::min<size_t>(length, RecordLengthOf(*cursor)));
      TAnswer answer{0, std::move(record)};
      // The bookmark asked with the record follows it, as the reply its
      // own request would get.
      if (length && At16(aRequest, 16)) answer.ahead.emplace_back(0x311, BookmarkOf(*cursor, At16(aRequest, 16)));
      return answer;
    }
    case 0x375:
      return {cursor->RangeReset()};
    case 0x37C: case 0x87C: {
      // Fields: flip, length, bookmark size (not used) and, for 0x87C only, a held-back bookmark.
      // For 0x37C the bookmark is empty, so ToBookmark leaves the position alone.
      const bool flip = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();  // bookmark size
      const std::vector<uint8_t> held = aMsgID == 0x87C ? ReadHeldBookmark(reader) : std::vector<uint8_t>();
      if (const uint32_t r = cursor->RangeReset()) return {r};
      if (const uint32_t r = ToBookmark(*cursor, held)) return {r};
      return ChainedRead(*cursor, 0x324, length, flip);
    }
    case 0x376: case 0x37B: {
      // The header is 32 bytes for 0x376 and 42 for 0x37B. The key lengths are at 12 and 26, and
      // the payload must be exactly the header plus both keys. For example, 0x376 with an 8-byte
      // first key and no second key is exactly 40 bytes.
      const size_t fixed = aMsgID == 0x376 ? 32 : 42;
      if (aRequest.size() < fixed) return {nxeInvalidParameter};
      const uint32_t len1 = At32(aRequest, 12);
      const uint32_t len2 = At32(aRequest, 26);
      if (aRequest.size() != fixed + size_t{len1} + len2) return {nxeInvalidParameter};
      std::vector<uint8_t> key1 = KeyBytes(*cursor, aRequest, fixed, len1);
      std::vector<uint8_t> key2 = KeyBytes(*cursor, aRequest, fixed + len1, len2);
      // A zero-length key is passed as null rather than as a buffer of zeros.
      const uint32_t r = cursor->RangeSet(
          static_cast<int32_t>(At32(aRequest, 4)), static_cast<int32_t>(At32(aRequest, 8)), aRequest[17] != 0,
          len1 ? key1.data() : nullptr, aRequest[16] != 0, static_cast<int32_t>(At32(aRequest, 18)),
          static_cast<int32_t>(At32(aRequest, 22)), aRequest[31] != 0, len2 ? key2.data() : nullptr,
          aRequest[30] != 0);
      if (r != 0 || aMsgID == 0x376) return {r};
      // Only 0x37B has these: flip at 32, a move flag at 33 and a read length at 34. The cursor
      // moves to the end when flipped, else to the start, when the flag is set or a record is
      // wanted.
      const bool flip = aRequest[32] != 0;
      const uint32_t length = At32(aRequest, 34);
      if (aRequest[33] || length)
        if (const uint32_t moved = flip ? cursor->SetToEnd() : cursor->SetToBegin()) return {moved};
      if (!length) return {};
      // ChainedRead turns 0x322 into 0x323 when flip is set, so the read goes away from the end
      // just reached.
      return ChainedRead(*cursor, 0x322, length, flip);
    }
    case 0x377: {
      // The header is 22 bytes, with key lengths at 12 and 17, and the size must match exactly as
      // for ranges. A zero-length key is passed as null.
      if (aRequest.size() < 22) return {nxeInvalidParameter};
      const uint32_t len1 = At32(aRequest, 12);
      const uint32_t len2 = At32(aRequest, 17);
      if (aRequest.size() != 22 + size_t{len1} + len2) return {nxeInvalidParameter};
      std::vector<uint8_t> key1 = KeyBytes(*cursor, aRequest, 22, len1);
      std::vector<uint8_t> key2 = KeyBytes(*cursor, aRequest, 22 + len1, len2);
      TValueRelationship relation = 0;
      if (const uint32_t r = cursor->CompareKeys(static_cast<int32_t>(At32(aRequest, 4)),
                                                 static_cast<int32_t>(At32(aRequest, 8)), aRequest[16] != 0,
                                                 len1 ? key1.data() : nullptr, aRequest[21] != 0,
                                                 len2 ? key2.data() : nullptr, relation))
        return {r};
      return {0, {static_cast<uint8_t>(static_cast<int8_t>(relation))}};
    }
    case 0x378: case 0x379: case 0x37E: {
      const std::u16string name = reader.ReadString();
      const int32_t index = reader.ReadInteger();
      // 0x378 sends the position as a boolean; 0x379 and 0x37E send it as an integer. 0x37E first
      // positions on a held-back bookmark.
      const auto posn = aMsgID == 0x378 ? (reader.ReadBoolean() ? porTrue : porFalse)
                                        : static_cast<TnxPosnOnRec>(reader.ReadInteger());
      if (aMsgID == 0x37E)
        if (const uint32_t r = ToBookmark(*cursor, ReadHeldBookmark(reader))) return {r};
      if (const uint32_t r = cursor->SwitchToIndex(name, index, posn)) return {r};
      int32_t now = -1;
      cursor->GetIndexID(now);
      // The reply is the index ID the cursor stands on after the switch, as a tagged integer.
      return {0, TTestCommandHandler::Tagged([&](TnxWriter& w) { w.WriteInteger(now); })};
    }
    case 0x3C2:
      return {cursor->ChangePassword(reader.ReadString())};
    case 0x3D1: case 0x3D3: {
      uint32_t count = 0;
      const uint32_t r = aMsgID == 0x3D1
                             ? cursor->GetRecordCount(count, false)
                             : cursor->GetRecordCountEx(static_cast<TnxRecordCountOption>(At8(aRequest, 4)), count,
                                                        false);
      if (r != 0) return {r};
      return {0, TTestCommandHandler::U32(count)};
    }
    case 0x3D2: {
      TnxAbstractTaskInfo* task = nullptr;
      // A payload longer than the 4-byte ID carries an option byte at 4 and takes the extended
      // count.
      const uint32_t r =
          aRequest.size() > 4
              ? cursor->GetRecordCountExAsync(static_cast<TnxRecordCountOption>(At8(aRequest, 4)), task)
              : cursor->GetRecordCountAsync(task);
      if (r != 0) return {r};
      if (!task) return {nxeInvalidHandle};
      return {0, TTestCommandHandler::U32(task->RemoteID())};
    }
    case 0x331: case 0x336: case 0x337: {
      // Fields: lock type, record, bookmark size (not used), then an auto-increment wish (0x336
      // and 0x337) and a send-back length (0x337 only).
      const auto lock = static_cast<TnxLockType>(reader.ReadInteger());
      std::vector<uint8_t> record = ReadRecord(reader);
      reader.ReadInteger();  // bookmark size
      const bool wanted = aMsgID != 0x331 && reader.ReadBoolean();
      const uint32_t sendBack = aMsgID == 0x337 ? static_cast<uint32_t>(reader.ReadInteger()) : 0;
      int64_t autoInc = -1;
      const uint32_t r = cursor->RecordInsert(lock, record.data(), wanted ? &autoInc : nullptr);
      TAnswer answer{r};
      // The new auto-increment value goes out as 8 bytes, only when it was asked for and the
      // insert succeeded.
      if (r == 0 && wanted) {
        answer.data.resize(8);
        platform::StoreU64(answer.data.data(), static_cast<uint64_t>(autoInc));
      }
      // The inserted record follows as a 0x321 reply, only after a successful insert.
      if (r == 0 && sendBack) answer.ahead.emplace_back(0x321, Read(*cursor, 0, sendBack));
      return answer;
    }
    case 0x332: case 0x335: case 0x338: {
      const bool release = reader.ReadBoolean();
      std::vector<uint8_t> record = ReadRecord(reader);
      // A request that says it sends differences is refused. Only whole records are taken.
      if (aMsgID == 0x338 && reader.ReadBoolean()) return {nxeInvalidParameter};  // no diffs here
      const uint32_t sync = aMsgID != 0x332 ? static_cast<uint32_t>(reader.ReadInteger()) : 0;
      // 0x338 goes on with: bookmark size, flip and cached flags (not used), a blob batch count
      // that must be 0, and then the held-back bookmark. The cursor is positioned on that bookmark
      // before the modify.
      if (aMsgID == 0x338) {
        reader.ReadInteger();  // bookmark size
        reader.ReadBoolean();  // flip order
        reader.ReadBoolean();  // cached
        // The cursor keeps no record cache: it sends no blob batch.
        if (reader.ReadInteger() > 0) return {nxeInvalidParameter};
        const auto size = static_cast<uint32_t>(reader.ReadInteger());
        // The bookmark size cannot exceed the whole payload.
        if (size > aRequest.size()) return {nxeInvalidParameter};
        std::vector<uint8_t> held(size);
        if (size) reader.Read(held.data(), size);
        if (const uint32_t r = ToBookmark(*cursor, held)) return {r};
      }
      const uint32_t r = cursor->RecordModify(record.data(), release, nullptr);
      if (r != 0 || !sync) return {r};
      return Chained(0, 0x321, Read(*cursor, 0, sync));
    }
    case 0x333: case 0x334: case 0x339: {
      // 0x339 positions on a bookmark first: its 16-bit size is at 11 and its bytes from 13.
      if (aMsgID == 0x339) {
        const size_t size = At16(aRequest, 11);
        if (aRequest.size() < 13 + size) return {nxeInvalidParameter};
        if (const uint32_t r = ToBookmark(*cursor, std::vector<uint8_t>(aRequest.begin() + 13,
                                                                       aRequest.begin() + 13 + size)))
          return {r};
      }
      // The deleted record comes back in exactly this many bytes (the 16 bits at 4), not cut to
      // the record length. 0x334 and 0x339 can chain a read of At16(6) bytes afterwards.
      const uint32_t sendBack = At16(aRequest, 4);
      std::vector<uint8_t> record(sendBack);
      if (const uint32_t r = cursor->RecordDelete(sendBack ? record.data() : nullptr, 0)) return {r};
      TAnswer answer{0, std::move(record)};
      if (aMsgID != 0x333 && At16(aRequest, 6)) answer.ahead.emplace_back(0x321, Read(*cursor, 0, At16(aRequest, 6)));
      return answer;
    }
    case 0x342:
      return {cursor->RecordLockRelease(At8(aRequest, 4) != 0, false)};
    case 0x343: case 0x344: {
      // 0x344 positions on a bookmark the same way as 0x339. Its byte at 10 is the second flag for
      // RecordLockRelease; for 0x343 that flag is false.
      if (aMsgID == 0x344) {
        const size_t size = At16(aRequest, 11);
        if (aRequest.size() < 13 + size) return {nxeInvalidParameter};
        if (const uint32_t r = ToBookmark(*cursor, std::vector<uint8_t>(aRequest.begin() + 13,
                                                                       aRequest.begin() + 13 + size)))
          return {r};
      }
      if (const uint32_t r = cursor->RecordLockRelease(At8(aRequest, 4) != 0,
                                                       aMsgID == 0x344 && At8(aRequest, 10) != 0))
        return {r};
      // A zero length at 5 means no record read follows the release.
      if (!At16(aRequest, 5)) return {};
      return Chained(0, 0x321, Read(*cursor, 0, At16(aRequest, 5)));
    }
    case 0x341: case 0x3B1: {
      TnxLockPresent present = lpNotAtAll;
      const auto lock = static_cast<TnxLockType>(At8(aRequest, 4));
      const uint32_t r = aMsgID == 0x341 ? cursor->RecordIsLocked(lock, present) : cursor->TableIsLocked(lock, present);
      if (r != 0) return {r};
      // The lock presence goes out as a single byte.
      return {0, {static_cast<uint8_t>(present)}};
    }
    case 0x3B2:
      return {cursor->TableLockAcquire(static_cast<TnxLockType>(At8(aRequest, 4)))};
    case 0x3B3:
      return {cursor->TableLockRelease(static_cast<TnxLockType>(At8(aRequest, 4)), At8(aRequest, 5) != 0)};
    case 0x351: {
      uint32_t value = 0;
      if (const uint32_t r = cursor->AutoIncGet(value, false)) return {r};
      return {0, TTestCommandHandler::U32(value)};
    }
    case 0x352:
      return {cursor->AutoIncSet(At32(aRequest, 4))};
    case 0x384:
      return {cursor->DeleteRecords()};
    case 0x382: {
      // The whole payload, with its leading 4-byte cursor ID, is copied into a stream and rewound
      // before the batch insert reads it.
      TnxMemoryStream stream(-1);
      stream.Write(aRequest.data(), static_cast<int64_t>(aRequest.size()));
      stream.SetPosition(0);
      return {cursor->RecordInsertBatch(stream)};
    }
    case 0x383: case 0x386: {
      // The destination cursor ID is at 4, the blob copy mode at 8 and the transaction limit at 9.
      // 0x386 adds a flag at 13.
      TnxAbstractCursor* dest = Find<TnxAbstractCursor>(aServed, At32(aRequest, 4));
      if (!dest) return {nxeInvalidHandle};
      const auto mode = static_cast<TnxBlobCopyMode>(At8(aRequest, 8));
      const auto maxTrans = static_cast<int32_t>(At32(aRequest, 9));
      if (aMsgID == 0x383) return {cursor->CopyRecords(dest, mode, maxTrans)};
      return {cursor->CopyRecordsEx(dest, mode, maxTrans, At8(aRequest, 13) != 0)};
    }
    case 0x37D: case 0x87D:
      return KeyBatch(*cursor, aMsgID, reader);
    case 0x3C1: {
      TnxAbstractCursor* duplicate = nullptr;
      if (const uint32_t r = cursor->Duplicate(static_cast<TnxOpenMode>(At8(aRequest, 4)), duplicate)) return {r};
      int32_t index = -1;
      duplicate->GetIndexID(index);
      // The reply is the new cursor's 4-byte ID followed by its 4-byte index ID.
      std::vector<uint8_t> out = TTestCommandHandler::U32(duplicate->RemoteID());
      const std::vector<uint8_t> indexBytes = TTestCommandHandler::U32(static_cast<uint32_t>(index));
      out.insert(out.end(), indexBytes.begin(), indexBytes.end());
      return {0, std::move(out)};
    }
    case 0x381: case 0x385: case 0x885: {
      // 0x381 needs 9 bytes and has its options at 8. 0x385 and 0x885 need 13, with a count at 8
      // and options at 12. 0x885 also has a cache description, blob lists, a held-back bookmark
      // (size at 13) and a count of marked blob fields at 15.
      const bool limited = aMsgID != 0x381;
      if (aRequest.size() < (limited ? 13u : 9u)) return {nxeInvalidParameter};
      TTestCommandHandler::TCacheDescription described;
      std::vector<uint8_t> blobLists;
      if (aMsgID == 0x885) {
        // The client's cache infos and blob lists, the held-back bookmark,
        // then the blob fields marked to come along.
        if (aRequest.size() < 21) return {nxeInvalidParameter};
        if (!TTestCommandHandler::ReadCacheDescription(aRequest, At8(aRequest, 12), described))
          return {nxeInvalidParameter};
        // The blob lists lie between the 16-byte cache infos, which start at 21, and the bookmark.
        // For example, two infos put the lists from byte 53 up to bookmarkAt.
        blobLists.assign(aRequest.begin() + 21 + 16 * static_cast<std::ptrdiff_t>(described.infos.size()),
                         aRequest.begin() + static_cast<std::ptrdiff_t>(described.bookmarkAt));
        const size_t from = described.bookmarkAt;
        const size_t size = At16(aRequest, 13);
        const size_t marks = At8(aRequest, 15);
        // Each marked blob field takes 4 bytes after the bookmark. With no marks, the marked set
        // is cleared by passing null.
        if (aRequest.size() < from + size + 4 * marks) return {nxeInvalidParameter};
        if (const uint32_t r = ToBookmark(*cursor, std::vector<uint8_t>(aRequest.begin() + from,
                                                                       aRequest.begin() + from + size)))
          return {r};
        auto marked = std::make_shared<TnxMarkedBlobsByBlobIdx>();
        for (size_t i = 0; i < marks; ++i)
          marked->push_back(static_cast<int32_t>(At32(aRequest, from + size + 4 * i)));
        if (const uint32_t r = cursor->BlobsSetMarked(marks ? marked : nullptr)) return {r};
      }
      const auto options = static_cast<TnxRecordGetBatchExOptions>(At8(aRequest, limited ? 12 : 8));
      // The batch runs forward unless the backwards bit is set in the options.
      const bool forward = (options & (1u << gboBackwards)) == 0;
      // The kept stream is only refilled for the same cursor and options. While a previous
      // answer's hold still has it, use_count is above 1, so a new stream is made instead.
      std::shared_ptr<TnxBatchStreamAccess> kept = std::move(aServed.batch);
      // Another thread of the session may still be sending the last reply
      // from it: then it is not refilled.
      if (kept && (aServed.batchCursor != cursor || aServed.batchOptions != options || kept.use_count() > 1))
        kept.reset();
      TnxBatchStreamAccess* access = kept.get();
      const uint32_t r = cursor->RecordGetBatch(static_cast<int32_t>(At32(aRequest, 4)), options, access,
                                                limited ? static_cast<int32_t>(At32(aRequest, 8)) : 0, forward);
      // When RecordGetBatch hands back a different stream, kept takes ownership of it and lets go
      // of the old one.
      if (access != kept.get()) kept.reset(access);
      aServed.batch = kept;
      aServed.batchCursor = cursor;
      aServed.batchOptions = options;
      if (r != 0 || !access) return {r};
      // The server's own check against the client's cache: the whole
      // batch confirmed sends only its header.
      if (!described.infos.empty()) {
        aServed.batch.reset();
        const bool all = access->CheckCacheValid(described.infos, blobLists) && described.coverage == 2;
        TnxMemoryStream& checked = access->Stream();
        const auto* bytes = static_cast<const uint8_t*>(checked.Memory());
        if (all) return {2, std::vector<uint8_t>(bytes, bytes + 8)};
        return {0, std::vector<uint8_t>(bytes, bytes + checked.GetSize())};
      }
      TnxMemoryStream& stream = access->Stream();
      TAnswer answer{0};
      // The reply points at the stream's memory without copying it. hold keeps the stream alive
      // until the reply has been sent, and that hold is what the use_count test above sees.
      answer.view = {static_cast<const uint8_t*>(stream.Memory()), static_cast<size_t>(stream.GetSize())};
      answer.hold = std::move(kept);
      return answer;
    }
    default:
      return {nxeCapabilityNotSupported};
  }
}

// A cursor without a table descriptor counts as having a record length of 0.
size_t TInProcessServer::RecordLengthOf(TnxAbstractCursor& aCursor) {
  return aCursor.TableDescriptor() ? static_cast<size_t>(aCursor._Dictionary()->FieldsDescriptor().RecordLength())
                                   : 0;
}

std::vector<uint8_t> TInProcessServer::ReadSized(TnxReader& aReader, uint32_t aSize) {
  // Sizes above 0xFFFF throw nxeInvalidParameter, which Answer turns into the reply code.
  if (aSize > 0xFFFF) throw EnxBaseException(nxeInvalidParameter);
  std::vector<uint8_t> bytes(aSize);
  aReader.ReadListBegin();
  if (aSize) aReader.Read(bytes.data(), aSize);
  aReader.ReadListEnd();
  return bytes;
}

void TInProcessServer::SkipRecordCacheInfo(TnxReader& aReader) {
  // The record cache info is either a nil or ident marker, or two 64-bit integers; both forms are
  // read and dropped.
  const TValueType kind = aReader.NextValue();
  if (kind == vaNil || kind == vaIdent) {
    aReader.ReadIdent();
  } else {
    aReader.ReadInt64();
    aReader.ReadInt64();
  }
}

std::vector<uint8_t> TInProcessServer::ReadHeldBookmark(TnxReader& aReader) {
  // Unlike ReadRecord, the held-back bookmark is a length followed by a binary block rather than a
  // list.
  const int32_t size = aReader.ReadInteger();
  if (size < 0 || size > 0xFFFF) throw EnxBaseException(nxeInvalidParameter);
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  if (size) aReader.ReadBinary(bookmark.data(), size);
  return bookmark;
}

uint32_t TInProcessServer::ToBookmark(TnxAbstractCursor& aCursor, std::vector<uint8_t> aBookmark) {
  // An empty bookmark means no position was held back, so the cursor stays where it is and the
  // result is 0.
  if (aBookmark.empty()) return 0;
  return aCursor.SetToBookmark(aBookmark.data(), static_cast<uint32_t>(aBookmark.size()));
}

std::vector<uint8_t> TInProcessServer::KeyBytes(TnxAbstractCursor& aCursor, const std::vector<uint8_t>& aRequest,
                                                size_t aAt, size_t aLength) {
  // The key buffer is at least a full record plus one byte, and filled with zeros, so a cursor
  // that reads past the bytes sent sees zeros. With a 50-byte record and an 8-byte key, the buffer
  // is 51 bytes and bytes 8 to 50 are zero.
  std::vector<uint8_t> key(std::max(aLength, RecordLengthOf(aCursor)) + 1, 0);
  if (aLength) std::copy_n(aRequest.begin() + static_cast<std::ptrdiff_t>(aAt), aLength, key.begin());
  return key;
}

TInProcessServer::TAnswer TInProcessServer::ChainedRead(TnxAbstractCursor& aCursor, TnxMsgID aReadID,
                                                        uint32_t aLength, bool aFlip) {
  // A zero length means no read and an empty answer.
  if (!aLength) return {};
  if (aReadID == 0x324) {
    // 0x324 tries the current record, then the next, then the prior (the last two swapped when
    // flipped). The first read that succeeds is returned under its own ID. If all fail, the last
    // failure goes out under the last ID.
    const TnxMsgID order[] = {0x321, TnxMsgID(aFlip ? 0x323 : 0x322), TnxMsgID(aFlip ? 0x322 : 0x323)};
    for (const TnxMsgID id : order) {
      TAnswer read = Read(aCursor, static_cast<int>(id - 0x321), aLength);
      if (read.code == 0 || id == order[2]) return Chained(0, id, std::move(read));
    }
  }
  // Flip swaps next and prior. Any ID outside 0x321 to 0x323 is refused.
  if (aFlip && (aReadID == 0x322 || aReadID == 0x323)) aReadID = aReadID == 0x322 ? 0x323 : 0x322;
  if (aReadID < 0x321 || aReadID > 0x323) return {nxeInvalidParameter};
  return Chained(0, aReadID, Read(aCursor, static_cast<int>(aReadID - 0x321), aLength));
}

TInProcessServer::TAnswer TInProcessServer::BatchBytes(uint32_t aCode, TnxBatchStreamAccess* aAccess) {
  // BatchBytes takes ownership of the stream, so it is freed on every return path, failures
  // included, once its bytes are copied.
  const std::unique_ptr<TnxBatchStreamAccess> owned(aAccess);
  if (aCode != 0 || !aAccess) return {aCode};
  TnxMemoryStream& stream = aAccess->Stream();
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  return {0, std::vector<uint8_t>(bytes, bytes + stream.GetSize())};
}

TInProcessServer::TAnswer TInProcessServer::KeyBatch(TnxAbstractCursor& aCursor, TnxMsgID aMsgID, TnxReader& aReader) {
  // Fields in order: cutoff, options, record length, key length and key count, each length and the
  // count within 0..0xFFFF. Then come the keys, each as a list, followed by two flags.
  const int32_t cutoff = aReader.ReadInteger();
  const auto options = static_cast<TnxRecordGetBatchExOptions>(aReader.ReadInteger());
  const auto recordLength = static_cast<uint32_t>(aReader.ReadInteger());
  const auto keyLength = static_cast<uint32_t>(aReader.ReadInteger());
  const int32_t count = aReader.ReadInteger();
  if (recordLength > 0xFFFF || keyLength > 0xFFFF || count < 0 || count > 0xFFFF) return {nxeInvalidParameter};
  // Each key buffer has room for the largest of the record length, the key length and the cursor's
  // record length, plus one zeroed byte.
  const size_t room = std::max<size_t>({recordLength, keyLength, RecordLengthOf(aCursor)}) + 1;
  std::vector<std::vector<uint8_t>> buffers;
  aReader.ReadListBegin();
  for (int32_t k = 0; k < count; ++k) {
    aReader.ReadListBegin();
    TnxDataSetKeyBuffer header;
    header.kbDirectKey = aReader.ReadBoolean();
    header.kbFieldCount = aReader.ReadInteger();
    header.kbPartialLen = aReader.ReadInteger();
    header.kbExclusive = aReader.ReadBoolean();
    std::vector<uint8_t> buffer(nxDataSetKeyBufferHeader + room, 0);
    // The header fields are copied in front of the key bytes. A direct key then carries keyLength
    // bytes; otherwise it carries recordLength bytes of record.
    std::memcpy(buffer.data(), static_cast<const void*>(&header), nxDataSetKeyBufferHeader);
    const uint32_t length = header.kbDirectKey ? keyLength : recordLength;
    if (length) aReader.Read(buffer.data() + nxDataSetKeyBufferHeader, length);
    aReader.ReadListEnd();
    buffers.push_back(std::move(buffer));
  }
  aReader.ReadListEnd();
  const bool matchFirst = aReader.ReadBoolean();
  const bool firstCall = aReader.ReadBoolean();
  if (aMsgID == 0x87D) {
    // The client's cache: this serving keeps none and confirms nothing.
    for (const int32_t unit : {16, 1}) {
      const int32_t count = aReader.ReadInteger();
      if (count < 0 || count > 0xFFFFFF / unit) return {nxeInvalidParameter};
      std::vector<uint8_t> skipped(static_cast<size_t>(count) * static_cast<size_t>(unit));
      if (!skipped.empty()) aReader.ReadBinary(skipped.data(), static_cast<int32_t>(skipped.size()));
    }
    const int32_t marks = aReader.ReadInteger();
    if (marks < 0 || marks > 0xFFFF) return {nxeInvalidParameter};
    auto marked = std::make_shared<TnxMarkedBlobsByBlobIdx>();
    for (int32_t i = 0; i < marks; ++i) marked->push_back(aReader.ReadInteger());
    if (const uint32_t r = aCursor.BlobsSetMarked(marks ? marked : nullptr)) return {r};
  }
  TnxDataSetKeyBufferArray keys;
  // The pointers point into buffers, which stays alive until RecordGetForKeyBatch has returned.
  for (auto& buffer : buffers) keys.push_back(reinterpret_cast<PnxKeyBuffer>(buffer.data()));
  TnxBatchStreamAccess* access = nullptr;
  const uint32_t r = aCursor.RecordGetForKeyBatch(cutoff, options, access, keys, matchFirst, firstCall);
  return BatchBytes(r, access);
}

TnxRecID TInProcessServer::ReadRecID(TnxReader& aReader) {
  // Read in this order: the reference number, then the insert LSN.
  TnxRecID id;
  id.ridRefNr = static_cast<TnxRefNr>(aReader.ReadInt64());
  id.ridInsertLSN = static_cast<TnxLSN>(aReader.ReadInt64());
  return id;
}

std::vector<uint8_t> TInProcessServer::Nr(TnxBlobNr aNr) {
  // The blob number is sent as 8 bytes.
  std::vector<uint8_t> out(8);
  platform::StoreU64(out.data(), static_cast<uint64_t>(aNr));
  return out;
}

// Writes a flag byte at aAt, followed by the 8-byte new blob number only when it was asked for and
// is set. aOut needs 9 bytes from aAt; the number's bytes stay zero otherwise.
void TInProcessServer::PutNewNr(std::vector<uint8_t>& aOut, size_t aAt, bool aWanted, const TnxNewBlobNr& aNew) {
  aOut[aAt] = uint8_t(aWanted && aNew.nbnSet);
  if (aWanted && aNew.nbnSet) platform::StoreU64(aOut.data() + aAt + 1, static_cast<uint64_t>(aNew.nbnBlobNr));
}

TInProcessServer::TAnswer TInProcessServer::BlobRequest(TServed& aServed, TnxMsgID aMsgID, TnxReader& aReader) {
  TnxAbstractCursor* cursor = Find<TnxAbstractCursor>(aServed, static_cast<uint32_t>(aReader.ReadInteger()));
  if (!cursor) return {nxeInvalidHandle};
  // 0x39C cancels by reference number and reads nothing more.
  if (aMsgID == 0x39C) return {cursor->BlobsCancel(static_cast<TnxRefNr>(aReader.ReadInt64()))};
  if (aMsgID == 0x39D) {
    TnxBlobBatchRequest batch;
    const int32_t count = aReader.ReadInteger();
    if (count > 0xFFFF) return {nxeInvalidParameter};
    // A count of zero or less sends an empty batch without reading a record ID. Each entry carries
    // a file name when a string comes next, and bytes otherwise.
    if (count > 0) {
      batch.bbrqRecID = ReadRecID(aReader);
      aReader.ReadListBegin();
      for (int32_t i = 0; i < count; ++i) {
        TnxBlobBatchRequestEntry entry;
        entry.bbrqeStateInfo = static_cast<TnxCachedBlobStateInfo>(aReader.ReadInteger());
        entry.bbrqeBlobNr = static_cast<TnxBlobNr>(aReader.ReadInt64());
        entry.bbrqeFieldNo = static_cast<uint16_t>(aReader.ReadInteger());
        const TValueType kind = aReader.NextValue();
        if (kind == vaWString || kind == vaString || kind == vaUTF8String)
          entry.bbrqeFileName = aReader.ReadString();
        else
          entry.bbrqeData = aReader.ReadBytes();
        batch.bbrqEntries.push_back(std::move(entry));
      }
      aReader.ReadListEnd();
    }
    std::vector<uint8_t> reply;
    const uint32_t r = cursor->BlobBatchProcess(batch, reply);
    // The batch reply is sent only when processing succeeded.
    return {r, r == 0 ? std::move(reply) : std::vector<uint8_t>()};
  }
  const int32_t field = aReader.ReadInteger();
  // 0xA91 to 0xA9B are 0x891 to 0x89B in record form: 0x200 lower. They also carry the record's
  // ID, and for reads a wish for the new blob number.
  const bool recordForm = aMsgID >= 0xA91;
  const TnxMsgID op = recordForm ? aMsgID - 0x200 : aMsgID;
  if (op == 0x39B) {  // the replace goes with the record's ID, then the first chunk
    TnxBlobNr nr = static_cast<TnxBlobNr>(aReader.ReadInt64());
    const int64_t length = aReader.ReadInt64();
    const TnxRecID recID = ReadRecID(aReader);
    // The first chunk may not exceed nxRemoteBlobChunkSize. The reply carries nr, tagged, whatever
    // the code.
    if (length < 0 || length > int64_t{nxRemoteBlobChunkSize}) return {nxeInvalidParameter};
    aReader.FlushBuffer();
    std::vector<uint8_t> data(static_cast<size_t>(length));
    if (length) aReader.Read(data.data(), length);
    const uint32_t r = cursor->BlobReplace(recID, field, nr, static_cast<uint32_t>(length), data.data());
    return {r, TTestCommandHandler::Tagged([&](TnxWriter& w) { w.WriteInteger(int64_t{nr}); })};
  }
  if (op == 0x891 || op == 0x892) {
    // 0x892 creates from a file whose name precedes the record ID. 0x891 creates an empty blob.
    const std::u16string file = op == 0x892 ? aReader.ReadString() : std::u16string();
    const TnxRecID recID = recordForm ? ReadRecID(aReader) : TnxRecID{};
    TnxBlobNr nr = 0;
    const uint32_t r = op == 0x891 ? cursor->BlobCreate(recID, field, nr) : cursor->BlobCreateFile(recID, field, file, nr);
    if (r != 0) return {r};
    return {0, Nr(nr)};
  }
  // After the blob number, the fields follow in this order: offset and length (read, write,
  // snapshot read), new length (truncate), original flag (read, length, snapshot read), snapshot
  // state and length wish, record ID, new-number wish.
  const auto nr = static_cast<TnxBlobNr>(aReader.ReadInt64());
  int64_t offset = 0, length = 0;
  if (op == 0x895 || op == 0x896 || op == 0x89B) {
    offset = aReader.ReadInt64();
    length = aReader.ReadInt64();
    if (offset < 0 || offset > UINT32_MAX || length < 0 || length > int64_t{nxRemoteBlobChunkSize})
      return {nxeInvalidParameter};
  }
  const int64_t newLength = op == 0x897 ? aReader.ReadInt64() : 0;
  // Operations other than truncate leave newLength at 0, which passes this check.
  if (newLength < 0 || newLength > UINT32_MAX) return {nxeInvalidParameter};
  const bool original = (op == 0x895 || op == 0x89A || op == 0x89B) && aReader.ReadBoolean();
  auto state = brssNone;
  bool lengthWanted = false;
  if (op == 0x89B) {
    state = static_cast<TnxBlobReadSnapshotState>(aReader.ReadInteger());
    lengthWanted = aReader.ReadBoolean();
  }
  const TnxRecID recID = recordForm ? ReadRecID(aReader) : TnxRecID{};
  const bool wanted = recordForm && (op == 0x895 || op == 0x89A || op == 0x89B) && aReader.ReadBoolean();
  // renumbered starts as the request's number, marked not set. The read calls below may set it.
  TnxNewBlobNr renumbered{nr, false};
  switch (op) {
    case 0x893:
      return {cursor->BlobDelete(recID, field, nr)};
    case 0x894:
      return {cursor->BlobFree(recID, field, nr)};
    case 0x896: {
      aReader.FlushBuffer();
      std::vector<uint8_t> data(static_cast<size_t>(length));
      if (length) aReader.Read(data.data(), length);
      return {cursor->BlobWrite(recID, field, nr, static_cast<uint32_t>(offset), static_cast<uint32_t>(length),
                                data.data())};
    }
    case 0x897:
      return {cursor->BlobTruncate(recID, field, nr, static_cast<uint32_t>(newLength))};
    case 0x89A: {
      uint32_t blobLength = 0;
      const uint32_t r = cursor->BlobGetLength(recID, field, nr, blobLength, original, &renumbered);
      // The reply is a 4-byte length (0 on failure) and, in record form, 9 bytes for the new
      // number: 13 bytes in all.
      std::vector<uint8_t> out(recordForm ? 13 : 4);
      platform::StoreU32(out.data(), r == 0 ? blobLength : 0);
      if (recordForm) PutNewNr(out, 4, wanted, renumbered);
      return {r, std::move(out)};
    }
    case 0x895: {
      TnxMemoryStream chunk(-1);
      const uint32_t r = cursor->BlobRead(recID, field, nr, static_cast<uint32_t>(offset),
                                          static_cast<uint32_t>(length), chunk, original, &renumbered);
      // In record form the data follows a 13-byte header holding the byte count and the new
      // number. For example, reading 100 bytes gives 113 bytes. The plain form sends the data
      // alone.
      const size_t header = recordForm ? 13 : 0;
      const size_t count = r == 0 ? static_cast<size_t>(chunk.GetSize()) : 0;
      std::vector<uint8_t> out(header + count);
      if (count) std::memcpy(out.data() + header, chunk.Memory(), count);
      if (recordForm) {
        platform::StoreU32(out.data(), static_cast<uint32_t>(count));
        PutNewNr(out, 4, wanted, renumbered);
      }
      return {r, std::move(out)};
    }
    case 0x89B: {
      TnxMemoryStream chunk(-1);
      uint32_t blobLength = 0;
      const uint32_t r = cursor->BlobReadSnapshoted(recID, field, nr, static_cast<uint32_t>(offset),
                                                    static_cast<uint32_t>(length), chunk, original, state,
                                                    lengthWanted ? &blobLength : nullptr, &renumbered);
      // The header is the state byte, the blob length and the byte count: 9 bytes, or 18 in record
      // form with the new number at 9. The state passed in comes back as updated by the call.
      const size_t header = recordForm ? 18 : 9;
      const size_t count = r == 0 ? static_cast<size_t>(chunk.GetSize()) : 0;
      std::vector<uint8_t> out(header + count);
      out[0] = static_cast<uint8_t>(state);
      platform::StoreU32(out.data() + 1, blobLength);
      platform::StoreU32(out.data() + 5, static_cast<uint32_t>(count));
      if (count) std::memcpy(out.data() + header, chunk.Memory(), count);
      if (recordForm) PutNewNr(out, 9, wanted, renumbered);
      return {r, std::move(out)};
    }
    default:
      return {nxeCapabilityNotSupported};
  }
}

std::unique_ptr<TnxBaseFilterDescriptor> TInProcessServer::Descriptor(platform::TStream& aStream, uint32_t& aCode) {
  std::unique_ptr<TnxBaseFilterDescriptor> filter;
  aCode = TnxBaseFilterDescriptor::CreateFromStream(aStream, filter);
  // A filter that reads back as null, with no error code, counts as an invalid parameter.
  if (aCode == 0 && !filter) aCode = nxeInvalidParameter;
  return filter;
}

TInProcessServer::TAnswer TInProcessServer::WithFilterChain(TnxAbstractCursor& aCursor, bool aFlip, bool aFirst,
                                                            uint32_t aLength, TAnswer aAnswer) {
  // A read is chained only after success and when a length is asked for. With aFirst the cursor
  // moves to the end or start and reads the prior or next record; otherwise it reads the current
  // one.
  if (aAnswer.code != 0 || aLength == 0) return aAnswer;
  if (aFirst) {
    // When that move fails, its code replaces the answer's code, but the answer's data is kept.
    if (const uint32_t r = aFlip ? aCursor.SetToEnd() : aCursor.SetToBegin()) return {r, aAnswer.data};
    aAnswer.ahead.emplace_back(aFlip ? 0x323 : 0x322, Read(aCursor, aFlip ? 2 : 1, aLength));
  } else {
    aAnswer.ahead.emplace_back(0x321, Read(aCursor, 0, aLength));
  }
  return aAnswer;
}

uint32_t TInProcessServer::FilterAction(TnxAbstractCursor& aCursor, bool aKey, uint32_t aAction, uint32_t aID) {
  switch (aAction) {
    // Action 0 activates, 1 deactivates and 2 removes. aKey chooses key filters over filters.
    case 0: return aKey ? aCursor.KeyFilterActivate(aID) : aCursor.FilterActivate(aID);
    case 1: return aKey ? aCursor.KeyFilterDeactivate(aID) : aCursor.FilterDeactivate(aID);
    case 2: return aKey ? aCursor.KeyFilterRemove(aID) : aCursor.FilterRemove(aID);
    default: return nxeInvalidParameter;
  }
}

TInProcessServer::TAnswer TInProcessServer::FilterRequest(TServed& aServed, TnxMsgID aMsgID,
                                                          const std::vector<uint8_t>& aRequest) {
  std::vector<uint8_t> copy = aRequest;
  // 0x367 to 0x369 carry the cursor ID as a tagged integer; the others carry it raw at offset 0.
  const bool tagged = aMsgID >= 0x367 && aMsgID <= 0x369;
  TnxStaticMemoryStream in(copy.data(), static_cast<int64_t>(copy.size()));
  TnxReader reader(in);
  if (!tagged && aRequest.size() < 4) return {nxeInvalidParameter};
  const uint32_t id = tagged ? static_cast<uint32_t>(reader.ReadInteger()) : At32(aRequest, 0);
  TnxAbstractCursor* cursor = Find<TnxAbstractCursor>(aServed, id);
  if (!cursor) return {nxeInvalidHandle};
  // raw starts past the 4-byte raw cursor ID, where the filter descriptor of 0x304, 0x361 and
  // 0x36A begins.
  TnxStaticMemoryStream raw(copy.data(), static_cast<int64_t>(copy.size()));
  raw.SetPosition(4);
  uint32_t code = 0;
  switch (aMsgID) {
    case 0x304: {
      const auto filter = Descriptor(raw, code);
      if (code != 0) return {code};
      uint8_t forward = 1;
      // A direction byte must follow the descriptor; if it is missing, the request is refused.
      if (raw.Read(&forward, 1) != 1) return {nxeInvalidParameter};
      return {cursor->SetToFilter(filter.get(), nullptr, forward != 0)};
    }
    case 0x361: case 0x36A: {
      const auto filter = Descriptor(raw, code);
      if (code != 0) return {code};
      uint32_t filterID = 0;
      const uint32_t r = aMsgID == 0x361 ? cursor->FilterAddCustom(filter.get(), filterID, false)
                                         : cursor->KeyFilterAddCustom(filter.get(), filterID);
      if (r != 0) return {r};
      return {0, TTestCommandHandler::U32(filterID)};
    }
    case 0x362:
      return {cursor->FilterSetTimeout(At32(aRequest, 4))};
    case 0x363: case 0x364: case 0x365: case 0x36B: case 0x36C: case 0x36D:
      if (aRequest.size() < 8) return {nxeInvalidParameter};
      // The offset within each group of three picks the action. 0x363, 0x364 and 0x365 give 0, 1
      // and 2, and 0x36B, 0x36C and 0x36D give 8, 9 and 10, which & 7 turns into 0, 1 and 2. IDs
      // from 0x36B on act on key filters.
      return {FilterAction(*cursor, aMsgID >= 0x36B, (aMsgID - 0x363) & 0x7, At32(aRequest, 4))};
    case 0x367: {
      const auto action = static_cast<uint32_t>(reader.ReadInteger());
      const auto filterID = static_cast<uint32_t>(reader.ReadInteger());
      const bool flip = reader.ReadBoolean();
      const bool first = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      return WithFilterChain(*cursor, flip, first, length, {FilterAction(*cursor, false, action, filterID)});
    }
    default: {  // 0x368, 0x369
      uint32_t drop = 0;
      bool ignoreDropError = false;
      if (aMsgID == 0x369) {
        // 0x369 replaces the filter with the ID given here, and can be told to ignore an error in
        // dropping it.
        drop = static_cast<uint32_t>(reader.ReadInteger());
        ignoreDropError = reader.ReadBoolean();
      }
      const bool activated = reader.ReadBoolean();
      const bool flip = reader.ReadBoolean();
      const bool first = reader.ReadBoolean();
      const auto length = static_cast<uint32_t>(reader.ReadInteger());
      reader.ReadInteger();  // bookmark size
      reader.FlushBuffer();
      // The descriptor is read from in, the stream under the reader, after the tagged fields.
      const auto filter = Descriptor(in, code);
      auto idReply = [](uint32_t aID) {
        return TTestCommandHandler::Tagged([aID](TnxWriter& w) { w.WriteInteger(static_cast<int32_t>(aID)); });
      };
      // Every reply carries the resulting filter ID as a tagged integer, 0 on failure.
      if (code != 0) return {code, idReply(0)};
      // filterID goes into the call as the filter to replace and comes back as the resulting ID.
      uint32_t filterID = drop;
      const uint32_t r = aMsgID == 0x368 ? cursor->FilterAddCustom(filter.get(), filterID, activated)
                                         : cursor->FilterReplaceCustom(filter.get(), filterID, activated,
                                                                       ignoreDropError);
      return WithFilterChain(*cursor, flip, first, length, {r, idReply(r == 0 ? filterID : 0)});
    }
  }
}

TInProcessServer::TAnswer TInProcessServer::StreamRequest(TServed& aServed, TnxMsgID aMsgID,
                                                          const std::vector<uint8_t>& aRequest, TnxReader& aReader) {
  // Only 0x3A7 carries its cursor ID raw; the others carry it tagged, with the stream's name after
  // it.
  const bool tagged = aMsgID != 0x3A7;
  if (!tagged && aRequest.size() < 4) return {nxeInvalidParameter};
  const uint32_t id = tagged ? static_cast<uint32_t>(aReader.ReadInteger()) : At32(aRequest, 0);
  TnxAbstractCursor* cursor = Find<TnxAbstractCursor>(aServed, id);
  if (!cursor) return {nxeInvalidHandle};
  if (aMsgID == 0x3A7) {
    platform::TStringList names;
    if (const uint32_t r = cursor->TableStreamGetList(names)) return {r};
    return {0, TTestCommandHandler::Tagged([&](TnxWriter& w) { w.WriteStrings(names); })};
  }
  const std::u16string name = aReader.ReadString();
  TnxMemoryStream stream(-1);
  switch (aMsgID) {
    case 0x3A2: {
      const int64_t size = aReader.ReadInt64();
      // The declared size cannot exceed the whole payload, as for table streams.
      if (size < 0 || size > static_cast<int64_t>(aRequest.size())) return {nxeInvalidParameter};
      aReader.FlushBuffer();
      std::vector<uint8_t> bytes(static_cast<size_t>(size));
      if (size) aReader.Read(bytes.data(), size);
      stream.Write(bytes.data(), size);
      stream.SetPosition(0);
      return {cursor->TableStreamWrite(name, stream)};
    }
    case 0x3A5:
      return {cursor->TableStreamDelete(name)};
    case 0x3A6: {
      if (const uint32_t r = cursor->TableStreamRead(name, stream)) return {r};
      const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
      return {0, std::vector<uint8_t>(bytes, bytes + stream.GetSize())};
    }
    default:
      return {nxeCapabilityNotSupported};
  }
}

TInProcessServer::TAnswer TInProcessServer::StatementRequest(TServed& aServed, TnxMsgID aMsgID,
                                                             const std::vector<uint8_t>& aRequest, TnxReader& aReader) {
  if (aMsgID == 0x241) {
    // The database ID is at offset 0; the 32-bit value at 4 goes to StatementAlloc.
    TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, At32(aRequest, 0));
    if (!db) return {nxeInvalidHandle};
    TnxAbstractStatement* statement = nullptr;
    if (const uint32_t r = db->StatementAlloc(statement, At32(aRequest, 4))) return {r};
    return {0, TTestCommandHandler::U32(statement->RemoteID())};
  }
  if (aMsgID == 0x242) {
    TnxAbstractDatabase* db = Find<TnxAbstractDatabase>(aServed, static_cast<uint32_t>(aReader.ReadInteger()));
    if (!db) return {nxeInvalidHandle};
    const auto timeout = static_cast<uint32_t>(aReader.ReadInteger());
    const auto type = static_cast<TnxStatementType>(aReader.ReadInteger());
    const std::u16string text = aReader.ReadString();
    // Parameters need a statement to be read against: without a statement
    // engine the server refuses before it comes to them.
    if (aReader.ReadInteger() != 0) {
      TnxAbstractStatement* statement = nullptr;
      const uint32_t r = db->StatementAlloc(statement, timeout);
      if (statement) statement->Free();
      if (r != 0) return {r, {uint8_t(sedAlloc)}};
      return {nxeCapabilityNotSupported, {uint8_t(sedAlloc)}};
    }
    const auto openMode = static_cast<TnxOpenMode>(aReader.ReadInteger());
    TnxMemoryStream prepare(-1), setParams(-1), exec(-1);
    TnxAbstractCursor* cursor = nullptr;
    // phase reports how far the execution got, and so how many blocks follow it in the reply.
    auto phase = sedAlloc;
    const uint32_t r = db->StatementExecDirect(timeout, type, text, &prepare, TnxSqlParamList(), &setParams, cursor,
                                               openMode, &exec, nullptr, phase);
    // A cursor that the execution yields is freed at once: no cursor is handed to the client.
    if (cursor) cursor->Free();
    std::vector<uint8_t> out{static_cast<uint8_t>(phase)};
    auto block = [&](TnxMemoryStream& aStream) {
      const auto* bytes = static_cast<const uint8_t*>(aStream.Memory());
      std::vector<uint8_t> length = TTestCommandHandler::U32(static_cast<uint32_t>(aStream.GetSize()));
      out.insert(out.end(), length.begin(), length.end());
      out.insert(out.end(), bytes, bytes + aStream.GetSize());
    };
    // Each phase reached adds a 4-byte length and its stream's bytes; the phases compare in this
    // order. For example, stopping at sedSetParams sends the phase byte, the prepare block and the
    // set-params block.
    if (phase >= sedPrepare) block(prepare);
    if (phase >= sedSetParams) block(setParams);
    if (phase >= sedExec) block(exec);
    return {r, std::move(out)};
  }
  // A statement's own requests: only a server with a statement engine
  // makes statements, so every ID here is unknown.
  if (aRequest.size() < 4 && aMsgID != 0x401) return {nxeInvalidParameter};
  return {nxeInvalidHandle};
}

TInProcessServer::TAnswer TInProcessServer::Transaction(TServed& aServed, TnxMsgID aMsgID,
                                                        const std::vector<uint8_t>& aRequest, TnxReader& aReader) {
  const bool stated = aMsgID >= 0x911;
  // The stated forms map onto the plain ones by subtracting 0x10.
  const TnxMsgID op = stated ? aMsgID - 0x10 : aMsgID;
  uint32_t contextID = 0;
  // 0x902 carries its context ID tagged; the others carry it raw at offset 0 and need at least 4
  // bytes.
  if (op == 0x902) {
    contextID = static_cast<uint32_t>(aReader.ReadInteger());
  } else {
    if (aRequest.size() < 4) return {nxeInvalidParameter};
    contextID = At32(aRequest, 0);
  }
  TnxAbstractTransContext* context = Find<TnxAbstractTransContext>(aServed, contextID);
  if (!context) return {nxeInvalidHandle};
  uint32_t r = 0;
  switch (op) {
    case 0x901:
      // Two flags follow the ID, at bytes 4 and 5.
      r = context->TransactionStart(At8(aRequest, 4) != 0, At8(aRequest, 5) != 0);
      break;
    case 0x902: {
      const bool failSafe = aReader.ReadBoolean();
      const bool snapshot = aReader.ReadBoolean();
      std::vector<TnxAbstractCursor*> cursors;
      const int32_t count = aReader.ReadInteger();
      // Every listed cursor must be known; one unknown ID refuses the request before any
      // transaction starts.
      for (int32_t i = 0; i < count; ++i) {
        TnxAbstractCursor* cursor = Find<TnxAbstractCursor>(aServed, static_cast<uint32_t>(aReader.ReadInteger()));
        if (!cursor) return {nxeInvalidHandle};
        cursors.push_back(cursor);
      }
      r = context->TransactionStartWith(failSafe, snapshot, cursors);
      break;
    }
    case 0x903:
      r = context->TransactionCommit();
      break;
    case 0x904:
      r = context->TransactionRollback();
      break;
    case 0x905:
      r = context->TransactionCorrupted();
      break;
    default: {  // 0x906
      int32_t level = -1;
      r = context->TransactionGetLevel(level);
      // The plain form answers the level as 4 bytes on success and with no data on failure.
      if (!stated) return {r, r == 0 ? TTestCommandHandler::U32(static_cast<uint32_t>(level)) : std::vector<uint8_t>()};
      TnxTransactionInfo info;
      info.tiLevel = -1;
      context->TransactionGetInfo(info, false);
      // The stated form answers the level together with the transaction info, which starts at
      // level -1 in case TransactionGetInfo fails.
      return {r, TTestCommandHandler::TransactionLevelReply(r == 0, level, info)};
    }
  }
  if (!stated) return {r};
  // After each stated operation, the context's transaction state follows the code.
  return {r, State(*context)};
}

}  // namespace revurov::testing
