// Datasets over the remote engine and TCP on 127.0.0.1 to a real
// in-process server behind the test command handler: aliases "Data" and
// "Other", each with a table "Orders" (ID, Name) of three rows, and a
// session logged in as the handler's user; helpers set its rows, switch
// client message reduction and pick the requests since a mark. Components
// go before the engine and the transport.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/database.h"
#include "client/session.h"
#include "client/startup.h"
#include "dictionary/data_dictionary.h"
#include "dictionary/descriptors/fields_descriptor.h"
#include "engine/remote/remote_session.h"
#include "lowlevel/streams/memory_stream.h"
#include "support/concat.h"
#include "support/remote_engine_fixture.h"
#include "support/table_dataset.h"

namespace revurov::testing {

class DatasetServerFixture : public RemoteEngineFixture {
protected:
  // The scripted model answers instead when asked.
  explicit DatasetServerFixture(TServing aServing = TServing::InProcess) : RemoteEngineFixture(aServing) {
    // The dataset reads one record per request.
    nxSetClientFeatures(nxAllClientFeatures & static_cast<TnxClientFeatures>(~(1u << cfMessageReduction)));
    orders.FieldsDescriptor().AddField(u"ID", u"", nxtInt32, 0, 0, false);
    orders.FieldsDescriptor().AddField(u"Name", u"", nxtNullString, 10, 0, false);
    TnxMemoryStream bytes(-1);
    orders.WriteToStream(bytes, nxRemoteClientVersion);
    const auto* data = static_cast<const uint8_t*>(bytes.Memory());
    TTestCommandHandler::TCursorRows rows;
    for (int32_t id : {10, 20, 30}) rows.records.push_back(Row(id, "n" + std::to_string(id)));
    handler->Configure([&](TTestCommandHandler& h) {
      h.Aliases = {{u"Data", u"/srv/data"}, {u"Other", u"/srv/other"}};
      h.CursorTables[u"Orders"] = {std::vector<uint8_t>(data, data + bytes.GetSize()), orders.Guid(),
                                   orders.CurrentID(), -1, -1};
      h.CursorRows[u"Orders"] = std::move(rows);
    });
    session->SetName(u"Session1");
    session->SetServerEngine(engine.get());
    session->SetUserName(u"admin");
    session->SetPassword(u"secret");
  }

  std::vector<uint8_t> Row(int32_t aID, const std::string& aName) {
    std::vector<uint8_t> record(static_cast<size_t>(orders.FieldsDescriptor().RecordLength()));
    orders.FieldsDescriptor().InitRecord(record.data());
    orders.FieldsDescriptor().SetRecordField(0, record.data(), &aID);
    char text[11] = {};
    aName.copy(text, 10);
    orders.FieldsDescriptor().SetRecordField(1, record.data(), text);
    return record;
  }

  // "Orders" with IDs 1 to aCount.
  void UseRows(int32_t aCount) {
    TTestCommandHandler::TCursorRows rows;
    for (int32_t id = 1; id <= aCount; ++id) rows.records.push_back(Row(id, Concat({"n", std::to_string(id)})));
    handler->Configure([&](TTestCommandHandler& h) { h.CursorRows[u"Orders"] = std::move(rows); });
  }
  static void SetReduction(bool aOn) {
    nxSetClientFeatures(aOn ? nxAllClientFeatures
                            : nxAllClientFeatures & static_cast<TnxClientFeatures>(~(1u << cfMessageReduction)));
  }
  size_t Mark() const { return handler->Received().size(); }
  // The requests since aMark.
  std::vector<TReceivedRequest> Since(size_t aMark) const {
    std::vector<TReceivedRequest> all = handler->Received();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(aMark, all.size())), all.end()};
  }
  static size_t Count(const std::vector<TReceivedRequest>& aRequests, TnxMsgID aID) {
    return static_cast<size_t>(std::count_if(aRequests.begin(), aRequests.end(),
                                             [aID](const TReceivedRequest& r) { return r.msgID == aID; }));
  }

  // A dataset of "Orders" on aAlias (none: no alias).
  ComponentPtr<TTableDataSet> Orders(std::u16string_view aAlias = u"Data", std::u16string aName = u"Orders1") {
    ComponentPtr<TTableDataSet> ds(new TTableDataSet(nullptr));
    ds->SetName(std::move(aName));
    ds->TableName = u"Orders";
    ds->SetSession(session.get());
    if (!aAlias.empty()) ds->SetAliasName(aAlias);
    return ds;
  }

  TnxClientStartupGuard client;
  TnxDataDictionary orders;
  ComponentPtr<TnxSession> session{new TnxSession(nullptr)};
};

}  // namespace revurov::testing
