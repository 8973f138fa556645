// Locate of the last of 10^5 records by its name, a field without index:
// the dataset sends the locate filter to the test command handler over
// loopback TCP, which walks its rows with the dictionary's simple
// expression filter engine, and the dataset reads the record found. The
// peer is SQLite in memory with the same rows and no index, running a
// prepared SELECT ... WHERE Name = ? LIMIT 1. Both find the same ID
// (checked once).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/session.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/filters/filter_engines.h"
#include "dictionary/filters/simple_expression_filter.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/engine_fixture.h"
#include "support/table_dataset.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/tcp/tcp_transport.h"

namespace {

using namespace revurov;
using namespace revurov::testing;

// The record searched for is always the last one, ID 100000, whose name is "name100000".
constexpr int32_t kRecords = 100000;

// Both sides build names from the ID in the same way, so they hold equal text; for example, 42
// gives "name42". The longest name, "name100000", has 10 characters, well within the 20-character
// Name field.
std::string NameOf(int32_t aID) { return "name" + std::to_string(aID); }

// Builds a two-field table layout and fills the test handler with 10^5 rows of it. The constructor
// then connects a session to the handler over loopback TCP and opens the dataset, so Find works on
// a dataset that is already open.
struct Ours {
  Ours() {
    TnxFieldsDescriptor& fields = orders.FieldsDescriptor();
    fields.AddField(u"ID", u"", nxtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", nxtNullString, 20, 0, false);
    // The server's tables read in their sequential access index, 0.
    orders.EnsureIndicesDescriptor();
    // The filter engine reads record buffers through this source, so the source must follow the
    // final field list and outlive every matcher that FilterTaker hands out.
    source = std::make_unique<TnxRecordFieldsSource>(fields);
    // The layout is written with the remote client version; those bytes become the table
    // description that the handler serves for "Orders".
    TnxMemoryStream bytes(-1);
    orders.WriteToStream(bytes, nxRemoteClientVersion);
    // data points into bytes, so the copy taken at 239 has to be made while bytes is still in
    // scope.
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    TTestCommandHandler::TCursorRows rows;
    // Each bookmark is as long as a bookmark of index 0 and starts with the ID's bytes, at most 4
    // of them; any remaining bytes stay zero.
    const size_t bookmarkSize = orders.tdGetBookmarkSize(0);
    for (int32_t id = 1; id <= kRecords; ++id) {
      std::vector<uint8_t> bookmark(bookmarkSize, 0);
      std::memcpy(bookmark.data(), &id, std::min(bookmarkSize, sizeof id));
      rows.bookmarks.push_back(std::move(bookmark));
      std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()));
      // The record is initialised before its fields are set, so that every byte the setters skip
      // has a defined value.
      fields.InitRecord(record.data());
      fields.SetRecordField(0, record.data(), &id);
      std::string name = NameOf(id);
      // Pads the text with NULs to 21 bytes, room for 20 characters and a terminator. For example,
      // "name7" becomes 5 characters followed by 16 zero bytes.
      name.resize(21, '\0');
      fields.SetRecordField(1, record.data(), name.data());
      rows.records.push_back(std::move(record));
    }
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Data", u"/srv/data"}};
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), orders.Guid(),
                                   orders.CurrentID(), 0, -1};
      h.CursorRows[u"Orders"] = std::move(rows);
      h.Recording = false;
      // Decodes the filter that the dataset sent for Locate and returns a per-record predicate; a
      // default match object comes back when decoding fails. The returned lambda holds the shared
      // engine, so the engine lives as long as the predicate.
      h.FilterTaker = [this](platform::TStream& aStream) -> TTestCommandHandler::TFilterMatch {
        std::unique_ptr<TnxBaseFilterDescriptor> descriptor;
        if (TnxBaseFilterDescriptor::CreateFromStream(aStream, descriptor) != 0) return {};
        std::shared_ptr<TnxBaseFilterEngine> engine = TnxBaseFilterEngine::CreateFor(*descriptor, source.get());
        engine->SetActive(true);
        return [engine](const uint8_t* aRecord) { return engine->MatchesBuffer(aRecord); };
      };
    });
    // The server is made active first, because the client's port is taken from the server's
    // listening port.
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client->SetServerName(u"127.0.0.1");
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    engine->SetTransport(client.get());
    engine->SetActive(true);
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
    dataset->SetName(u"Orders1");
    dataset->TableName = u"Orders";
    dataset->SetSession(session.get());
    dataset->SetAliasName(u"Data");
    // Open comes last: it needs the transport, engine, session and alias set above.
    dataset->Open();
  }
  // The FilterTaker lambda captures this, so it is dropped here, before the members it reads are
  // destroyed.
  ~Ours() { handler->Configure([](TTestCommandHandler& h) { h.FilterTaker = nullptr; }); }
  // The ID of the record found; 0 for none.
  int32_t Find(const std::u16string& aName) {
    // The Locate options are 0. A failed Locate gives 0, which no row uses, because IDs start at
    // 1.
    if (!dataset->Locate(u"Name", {platform::TnxVariant::FromString(aName)}, 0)) return 0;
    return dataset->FieldByName(u"ID")->AsInteger();
  }

  // Members are built in declaration order. The startup guards therefore come up before every
  // component and are destroyed after them.
  TnxEngineStartupGuard library;
  TnxClientStartupGuard clientLibrary;
  TnxDataDictionary orders;
  std::unique_ptr<TnxRecordFieldsSource> source;
  ComponentPtr<TTestCommandHandler> handler{new TTestCommandHandler(nullptr)};
  ComponentPtr<TTestTcpServer> server{new TTestTcpServer(nullptr)};
  ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
  ComponentPtr<TTableDataSet> dataset{new TTableDataSet(nullptr)};
};

// SQLite in memory with a table of the same IDs and names, with no index on Name.
struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  Peer() {
    sqlite3_open(":memory:", &db);
    // BEGIN runs in the same call as CREATE, so all 10^5 inserts share one transaction, which ends
    // with the COMMIT at 304.
    sqlite3_exec(db, "CREATE TABLE t(ID INTEGER, Name TEXT); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
    for (int32_t id = 1; id <= kRecords; ++id) {
      const std::string name = NameOf(id);
      sqlite3_bind_int(insert, 1, id);
      // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed at the end of each
      // loop pass.
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Prepared once and reused by every Find call.
    sqlite3_prepare_v2(db, "SELECT ID FROM t WHERE Name = ? LIMIT 1", -1, &query, nullptr);
  }
  ~Peer() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  // Gives the ID of the first row with that name, or 0 when there is none. The reset lets the next
  // call bind and run the statement again.
  int32_t Find(const std::string& aName) {
    sqlite3_bind_text(query, 1, aName.c_str(), -1, SQLITE_TRANSIENT);
    const int32_t id = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int(query, 0) : 0;
    sqlite3_reset(query);
    return id;
  }
};

// Both sides are checked once, before timing starts, to find ID 100000; only the dataset's Locate
// is timed.
void Locate_Ours(benchmark::State& aState) {
  Ours ours;
  Peer peer;
  // The dataset takes UTF-16 text, while SQLite gets the same name as UTF-8.
  const std::u16string name = platform::Utf8ToUtf16(NameOf(kRecords));
  if (ours.Find(name) != kRecords || peer.Find(NameOf(kRecords)) != kRecords) {
    aState.SkipWithError("the last record was not found");
    return;
  }
  for (auto _ : aState) benchmark::DoNotOptimize(ours.Find(name));
}

void Locate_Sqlite(benchmark::State& aState) {
  Peer peer;
  const std::string name = NameOf(kRecords);
  for (auto _ : aState) benchmark::DoNotOptimize(peer.Find(name));
}

BENCHMARK(Locate_Ours)->Name("locate_last/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(Locate_Sqlite)->Name("locate_last/peer:sqlite")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
