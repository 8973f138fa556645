/*
 * Asks the server to create an instance of a remotable class and wraps the answer in a local class
 * proxy. The anonymous CreateInstance collects the proxy factory IDs registered for the class,
 * writes the request and sends it. It then checks that the proxy the server chose is one it
 * offered, opens a channel entrance and builds the proxy from the rest of the reply.
 * nxRemoteCreateInstance turns everything CreateInstance raises into an HRESULT. RemoteStep
 * decides for each path whether the object's inherited local walk or the server answers, and each
 * remote class supplies its own heads, message ID and whether its ID is sent.
 */
#include "engine/remote/remote_instances.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "engine/remote/remote_cursor.h"
#include "engine/remote/remote_database.h"
#include "engine/remote/remote_session.h"
#include "engine/remote/remote_statement.h"
#include "engine/remote/remote_task_info.h"
#include "engine/remote/remote_trans_context.h"
#include "engine/server_object.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/text.h"
#include "transport/remoting/channels.h"
#include "transport/remoting/factory_interfaces.h"
#include "transport/remoting/remoting_client.h"
#include "transport/remoting/remoting_types.h"
#include "transport/session_requests.h"

namespace revurov {

using platform::HRESULT;
using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;

namespace {

// Reading the reply can raise; nxRemoteCreateInstance converts what comes out of here.
HRESULT CreateInstance(InxSessionRequests* aSession, TnxMsgID aMsgID, const TnxBaseID* aObjectID,
                       std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter, const TGUID& aInterfaceID,
                       void** aInterface) {
  const TInterfacePtr<InxClassProxyFactoryRegistry> proxies = nxClassProxyFactoryRegistry();
  // The vector starts at the maximum size so the registry can fill it. The count it reports is
  // clamped before use: found 3 with a maximum of 8 keeps three IDs, a negative count keeps none,
  // and a count above the maximum keeps the maximum.
  std::vector<TGUID> ids(nxMaxClassProxyIDs);
  int32_t found = 0;
  HRESULT result = proxies->EnumClassProxyFactories(aClassID, ids, found);
  if (result < 0) return result;
  ids.resize(static_cast<size_t>(std::clamp(found, 0, nxMaxClassProxyIDs)));

  TInterfacePtr<InxRequestWriter> writer;
  if (result = nxCreateRequestWriter(aSession, writer); result < 0) return result;
  // The session passes nil and sends no ID. Every other object puts its ID ahead of the rest.
  if (aObjectID) writer->WriteInteger(static_cast<int32_t>(*aObjectID));
  // The GUIDs are packed back to back, 16 bytes each, after their count. For example, three IDs
  // are sent as the integer 3 and then 48 bytes.
  std::vector<uint8_t> raw(16 * ids.size());
  for (size_t i = 0; i < ids.size(); ++i) platform::GUIDToBytes(ids[i], raw.data() + 16 * i);
  writer->WriteInteger(static_cast<int32_t>(ids.size()));
  writer->WriteBinary(raw.data(), static_cast<int32_t>(raw.size()));
  writer->WriteString(aName);
  writer->WriteGuid(aClassID);
  writer->WriteGuid(aInterfaceID);
  writer->WriteGuid(nxProcessID());
  TInterfacePtr<InxReader> reader;
  // Send yields the reader only on success, so every failure returns before anything is read.
  if (result = writer->Send(aMsgID, reader); result < 0) return result;

  // The reads must follow the reply's order: server, channel and proxy IDs, then the routing path.
  // The proxy reads the rest through the reader.
  const TGUID serverID = reader->ReadGuid();
  const TGUID channelID = reader->ReadGuid();
  const TGUID proxyID = reader->ReadGuid();
  // Only a class proxy we offered may serve the answer.
  if (std::find(ids.begin(), ids.end(), proxyID) == ids.end()) return platform::E_INVALIDARG;
  TnxRoutingPath path;
  nxReadRoutingPath(*reader, path);
  TInterfacePtr<InxChannelEntrance> entrance;
  // The entrance is opened only after the proxy ID has passed the check above.
  if (result = nxCreateChannelEntrance(aSession, serverID, channelID, entrance); result < 0) return result;
  TInterfacePtr<InxClassProxy> proxy;
  // The proxy receives the reader positioned just past the routing path.
  if (result = proxies->CreateClassProxy(aOuter, proxyID, entrance.Get(), aClassID, path, reader.Get(), proxy);
      result < 0)
    return result;
  // QueryInterface fills aInterface. Its failure becomes the result, and the caller then clears
  // the pointer.
  return proxy->QueryInterface(aInterfaceID, aInterface);
}

}  // namespace

// The pointer is cleared first, so it is nil on every early return, the argument check included.
HRESULT nxRemoteCreateInstance(InxSessionRequests* aSession, TnxMsgID aMsgID, const TnxBaseID* aObjectID,
                               std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter,
                               const TGUID& aInterfaceID, void** aInterface) {
  *aInterface = nullptr;
  // An aggregated proxy is reached through its outer object only.
  if (aOuter && !(aInterfaceID == IInterface::IID)) return platform::E_INVALIDARG;
  HRESULT result = platform::E_UNEXPECTED;
  try {
    result = CreateInstance(aSession, aMsgID, aObjectID, aName, aClassID, aOuter, aInterfaceID, aInterface);
  } catch (const EnxBaseException& e) {
    // The engine's code is kept for the caller; the answer must read as a failure.
    EnxBaseException::SetLastConvertedException(e.ErrorCode(), e.Message());
    // The engine code lands in the low 16 bits of a failure HRESULT. For example, code 0x2A0 gives
    // 0x800402A0.
    result = nxEngineResultHResult(e.ErrorCode());
  } catch (const std::exception&) {
    // Other standard exceptions carry no engine code, so their detail is lost here.
    result = platform::E_UNEXPECTED;
  }
  // Any result other than S_OK leaves aInterface nil, success codes such as S_FALSE included.
  if (result != platform::S_OK) *aInterface = nullptr;
  return result;
}

// Comparisons ignore ASCII case. "<Extenders>" must be the whole name; the other heads are matched
// against the first segment that nxSplitObjectPath gives.
bool nxRemotePathIsLocal(std::u16string_view aName, std::initializer_list<std::u16string_view> aOwn) noexcept {
  if (platform::AsciiSameText(aName, u"<Extenders>")) return true;
  const std::u16string_view head = nxSplitObjectPath(aName).first;
  if (platform::AsciiSameText(head, u"<Self>") || platform::AsciiSameText(head, u"<Session>")) return true;
  for (std::u16string_view own : aOwn)
    if (platform::AsciiSameText(head, own)) return true;
  return false;
}

// ---- the remote objects' step ----

namespace {

// The local walk of Base for the paths it takes (aOwn: the object's own
// heads), the server object for every other path.
template <class Base>
HRESULT RemoteStep(Base& aObject, std::initializer_list<std::u16string_view> aOwn, InxSessionRequests* aSession,
                   TnxMsgID aMsgID, bool aWithID, std::u16string_view aName, const TGUID& aClassID,
                   IInterface* aOuter, const TGUID& aInterfaceID, void** aInterface) {
  // The Base-qualified call skips virtual dispatch, so it runs the inherited walk and does not
  // re-enter the remote override.
  if (nxRemotePathIsLocal(aName, aOwn))
    return aObject.Base::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
  // The ID is taken on every remote call but is only sent when aWithID is set.
  const TnxBaseID id = aObject.RemoteID();
  return nxRemoteCreateInstance(aSession, aMsgID, aWithID ? &id : nullptr, aName, aClassID, aOuter, aInterfaceID,
                                aInterface);
}

}  // namespace

HRESULT TnxRemoteSession::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter,
                                            const TGUID& aInterfaceID, void** aInterface) {
  // The session is its own request interface and sends no ID; only "<Self>", "<Session>" and
  // "<Extenders>" stay local.
  return RemoteStep<TnxAbstractSession>(*this, {}, this, nxnmSessionCreateInstance, false, aName, aClassID, aOuter,
                                        aInterfaceID, aInterface);
}

HRESULT TnxRemoteDatabase::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter,
                                             const TGUID& aInterfaceID, void** aInterface) {
  // The database sends through its session; "<Database>" and "<TransContext>" paths stay local.
  return RemoteStep<TnxAbstractDatabase>(*this, {u"<Database>", u"<TransContext>"}, &rdSession,
                                         nxnmDatabaseCreateInstance, true, aName, aClassID, aOuter, aInterfaceID,
                                         aInterface);
}

HRESULT TnxRemoteTransContext::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID,
                                                 IInterface* aOuter, const TGUID& aInterfaceID, void** aInterface) {
  return RemoteStep<TnxAbstractTransContext>(*this, {u"<TransContext>"}, &rtcSession, nxnmTransContextCreateInstance,
                                             true, aName, aClassID, aOuter, aInterfaceID, aInterface);
}

HRESULT TnxRemoteCursor::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter,
                                           const TGUID& aInterfaceID, void** aInterface) {
  // The cursor's local walk is the one in TnxAbstractRemoteCursor.
  return RemoteStep<TnxAbstractRemoteCursor>(*this, {u"<Cursor>", u"<Database>"}, &rcSession,
                                             nxnmCursorCreateInstance, true, aName, aClassID, aOuter, aInterfaceID,
                                             aInterface);
}

HRESULT TnxRemoteStatement::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter,
                                              const TGUID& aInterfaceID, void** aInterface) {
  return RemoteStep<TnxAbstractStatement>(*this, {u"<Statement>", u"<Database>"}, &rsSession,
                                          nxnmStatementCreateInstance, true, aName, aClassID, aOuter, aInterfaceID,
                                          aInterface);
}

HRESULT TnxRemoteTaskInfo::CreateInstanceFor(std::u16string_view aName, const TGUID& aClassID, IInterface* aOuter,
                                             const TGUID& aInterfaceID, void** aInterface) {
  return RemoteStep<TnxAbstractTaskInfo>(*this, {u"<TaskInfo>"}, &rtiSession, nxnmTaskInfoCreateInstance, true,
                                         aName, aClassID, aOuter, aInterfaceID, aInterface);
}

}  // namespace revurov
