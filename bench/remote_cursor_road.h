// The loopback road the remote cursor benchmarks share: our TCP listener
// with the test command handler serving an "Orders" table of 48 Int32
// fields (about 200 bytes a record) and the given number of rows, our
// client, the remote engine, a session, the database "Alpha" and a cursor
// on the table (nil when anything failed). Given a served backend, the
// handler answers through it instead of its scripted model. A keyed road's
// table has a unique index "ByField0" on its first field, which holds the
// record's number, and its database and cursor are open for writing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/descriptors/fields_descriptor.h"
#include "dictionary/descriptors/index_descriptor.h"
#include "dictionary/descriptors/indices_descriptors.h"
#include "dictionary/descriptors/key_descriptors.h"
#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/startup.h"
#include "lowlevel/streams/memory_stream.h"
#include "platform/rtl/text.h"
#include "support/engine_fixture.h"
#include "support/test_command_handler.h"
#include "support/test_tcp_server.h"
#include "transport/tcp/tcp_transport.h"

namespace revurov::bench {

inline std::shared_ptr<TnxDataDictionary> CursorRoadTable(bool aKeyed = false) {
  constexpr int kFields = 48;  // 192 bytes of fields and the null bitmap
  auto dictionary = std::make_shared<TnxDataDictionary>();
  for (int i = 0; i < kFields; ++i)
    dictionary->FieldsDescriptor().AddField(u"Field" + platform::Utf8ToUtf16(std::to_string(i)), u"", nxtInt32, 0, 0,
                                            false);
  if (aKeyed) {
    auto* indices = dictionary->EnsureIndicesDescriptor();
    static_cast<TnxCompKeyDescriptor*>(
        indices->AddIndex(u"ByField0", 0, idNone, u"", &TnxCompKeyDescriptor::ClassInfo())->KeyDescriptor())
        ->Add(0);
    indices->SetDefaultIndex(indices->GetIndexFromName(u"ByField0"));
  }
  return dictionary;
}

// Record aNumber of a keyed road: field f holds aNumber + f.
inline std::vector<uint8_t> KeyedRoadRecord(const TnxDataDictionary& aDictionary, int32_t aNumber) {
  const TnxFieldsDescriptor& fields = aDictionary.FieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(fields.RecordLength()), 0);
  fields.InitRecord(record.data());
  for (int32_t f = 0; f < fields.FieldCount(); ++f) {
    const int32_t value = aNumber + f;
    fields.SetRecordField(f, record.data(), &value);
  }
  return record;
}

struct TCursorRoad {
  explicit TCursorRoad(int aRecords, testing::TTestCommandHandler::TServedBackend* aBackend = nullptr,
                       bool aKeyed = false)
      : dictionary(CursorRoadTable(aKeyed)) {
    const int32_t length = dictionary->FieldsDescriptor().RecordLength();
    handler->Configure([&](testing::TTestCommandHandler& h) {
      h.Aliases = {{u"Alpha", u"/data/a"}};
      TnxMemoryStream bytes;
      dictionary->WriteToStream(bytes, nxRemoteClientVersion);
      const auto* data = static_cast<const uint8_t*>(bytes.Memory());
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), dictionary->Guid(),
                                   dictionary->CurrentID(), -1, -1};
      testing::TTestCommandHandler::TCursorRows rows;
      for (int i = 0; i < aRecords; ++i)
        rows.records.push_back(aKeyed ? KeyedRoadRecord(*dictionary, i)
                                      : std::vector<uint8_t>(static_cast<size_t>(length), uint8_t(i)));
      h.CursorRows[u"Orders"] = std::move(rows);
      h.Recording = false;
    });
    if (aBackend) handler->ServeFrom(aBackend);
    server->SetCommandHandler(handler.get());
    server->SetActive(true);
    client->SetServerName(u"127.0.0.1");
    client->SetPort(server->ListeningPort());
    client->SetHeartbeatInterval(0);
    client->SetActive(true);
    engine->SetTransport(client.get());
    engine->SetActive(true);
    const TnxOpenMode mode = aKeyed ? omReadWrite : omReadOnly;
    if (engine->SessionOpenEx(session, u"admin", u"secret", u"bench", 5000, nxRemoteClientVersion) == 0 &&
        static_cast<TnxRemoteSession*>(session)->DatabaseOpen(database, u"Name", u"Alpha", nullptr, mode, smShared,
                                                              5000) == 0)
      database->CursorOpen(cursor, u"Orders", u"", mode, smShared, 5000, aKeyed ? u"ByField0" : u"", -1, false, 0,
                           500, nullptr);
  }
  ~TCursorRoad() {
    if (session) session->Free();
  }
  TCursorRoad(const TCursorRoad&) = delete;
  TCursorRoad& operator=(const TCursorRoad&) = delete;

  TnxEngineStartupGuard library;
  std::shared_ptr<TnxDataDictionary> dictionary;
  testing::ComponentPtr<testing::TTestCommandHandler> handler{new testing::TTestCommandHandler(nullptr)};
  testing::ComponentPtr<testing::TTestTcpServer> server{new testing::TTestTcpServer(nullptr)};
  testing::ComponentPtr<TnxIPv4Transport> client{new TnxIPv4Transport(nullptr)};
  testing::ComponentPtr<TnxRemoteServerEngine> engine{new TnxRemoteServerEngine(nullptr)};
  TnxAbstractServerObject* session = nullptr;
  TnxAbstractDatabase* database = nullptr;
  TnxAbstractCursor* cursor = nullptr;
};

}  // namespace revurov::bench
