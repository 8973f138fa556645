/*
 * Makes any interface whose method information is in the invoke registry callable across a
 * remoting channel. On the calling side, the proxy gets a dynamic invoke stub from the registry.
 * That stub hands every call to the proxy's dispatcher, and Dispatch writes the method entry and
 * pointer array as a message, sends it, and reads the reply back into the same pointers. On the
 * serving side, the stub gets a dynamic invoke proxy over the real object, reads the message into
 * a call frame, executes it and writes the reply. Startup registers both factories; shutdown
 * unregisters them and then releases the registry.
 */
#include "transport/remoting/invokable_pair.h"

#include "platform/rtl/error_info.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"
#include "transport/remoting/factory_interfaces.h"
#include "transport/remoting/factory_registry.h"
#include "transport/remoting/invoke_registry.h"
#include "transport/remoting/method_info.h"
#include "transport/remoting/value_marshalling.h"

namespace revurov {

using platform::HRESULT;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;

namespace {

// Controls handed back by the factory registries at startup, used by shutdown to unregister; each
// stays null when its registration did not answer S_OK.
TInterfacePtr<InxInterfaceProxyFactoryControl> gInvokablePairProxyControl;
TInterfacePtr<InxInterfaceStubFactoryControl> gInvokablePairStubControl;

}  // namespace

// ---- proxy ----

TnxInvokableInterfaceProxy::TnxInvokableInterfaceProxy(const TGUID& aClassID, const TGUID& aInterfaceID,
                                                       const TGUID& aStubID, InxClassProxy* aClassProxy,
                                                       InxReader* aReader, HRESULT& aResult)
    : TnxInterfaceProxy(aClassID, aInterfaceID, aStubID, aClassProxy, aReader, aResult) {
  // When the base constructor or the stub-version check fails, ipInvokeStub stays null, so
  // QueryProxy answers E_NOINTERFACE.
  if (aResult < 0 || CheckStubVersion() < 0) return;
  TInterfacePtr<InxInvokeStub> stub;
  // The stub is made with &ipDispatcher, so every call on the interface arrives at Dispatch below.
  aResult = nxInvokeRegistry()->CreateStub(aInterfaceID, &ipDispatcher, stub);
  if (aResult < 0) return;
  // ipInvokeStub is a raw pointer; ipStubOwner holds the reference that keeps the stub alive,
  // taken over from the stub factory by nxTakeInvokeStub.
  ipInvokeStub = stub.Get();
  ipStubOwner = nxTakeInvokeStub(stub.Get());
}

TnxInvokableInterfaceProxy::~TnxInvokableInterfaceProxy() = default;

// S_OK only when the interface's registry entry has method information (imdHasRTTI), S_FALSE
// otherwise; the class ID plays no part.
HRESULT TnxInvokableInterfaceProxy::Supports(const TGUID&, const TGUID& aInterfaceID) {
  return nxInvokeRegistry()->IsRegistered(aInterfaceID);
}

HRESULT TnxInvokableInterfaceProxy::QueryProxy(const TGUID& aIID, void** aObj) noexcept {
  *aObj = nullptr;
  // Only the interface this proxy was made for is handed out, and it is obtained through the
  // invoke stub.
  if (ipInvokeStub && aIID == pxInterfaceID) return ipInvokeStub->QueryInterface(aIID, aObj);
  return platform::E_NOINTERFACE;
}

void TnxInvokableInterfaceProxy::Dispatch(const TnxIntfMethEntry* aMethod, void** aParams) {
  // For safecall methods the thread's error information is cleared first, so afterwards it holds
  // only what the reply carried.
  const bool safeCall = aMethod->imeCC == ccSafeCall;
  if (safeCall) platform::nxSetErrorInfo(nullptr);
  TInterfacePtr<platform::IErrorInfo> errorInfo;
  HRESULT result = S_OK;
  try {
    int32_t version = 0;
    TInterfacePtr<InxWriter> writer;
    // CreateCall sets version to the call version, which chooses the layout below. At version 3
    // the message is slot, name, count, then each in-parameter as name and value. At version 2 it
    // is slot, count, stack size, then bare values.
    result = CreateCall(nxInterfaceMethodCall, version, writer);
    if (result >= 0) {
      writer->WriteInteger(int32_t(aMethod->imePos));
      if (version >= 3) writer->WriteIdent(aMethod->imeName);
      writer->WriteInteger(int32_t(aMethod->imeParamCount));
      if (version <= 2) writer->WriteInteger(int32_t(aMethod->imeSizeOnStack));
      // WireParams(version, false) yields the parameters sent with the call; WireParams(version,
      // true) yields those read back from the reply.
      for (const TnxIntfParamEntry* p : aMethod->WireParams(version, false)) {
        if (version >= 3) writer->WriteIdent(p->ipeName);
        result = nxWriteTypedValue(*writer, *p->ipeInfo, aParams[p->ipePos]);
        if (result < 0) break;
      }
    }
    TInterfacePtr<InxReader> reader;
    if (result >= 0) result = SendCall(writer.Get(), reader);
    if (result >= 0) {
      for (const TnxIntfParamEntry* p : aMethod->WireParams(version, true)) {
        // The name before each reply value is read past and not compared.
        if (version >= 3) reader->ReadIdent();
        result = nxReadTypedValue(*reader, *p->ipeInfo, aParams[p->ipePos]);
        if (result < 0) break;
      }
    }
    // A result held in a register (imeResultIn at or above riEAX) follows the parameters and lands
    // in the array's last entry, index imeParamCount.
    if (result >= 0 && aMethod->imeResultIn >= riEAX) {
      if (version >= 3) reader->ReadIdent();
      result = nxReadTypedValue(*reader, *aMethod->imeResult.ipeInfo, aParams[aMethod->imeParamCount]);
    }
    // Only safecall replies end with error information.
    if (result >= 0 && safeCall) result = nxReadErrorInfo(*reader, errorInfo);
  } catch (const platform::Exception&) {
    // A reply that ends early or holds the wrong values.
    result = RPC_E_INVALID_DATAPACKET;
  }
  // The error information from the reply, or null when it was never read, becomes the caller's
  // thread error information.
  if (safeCall) platform::nxSetErrorInfo(errorInfo);
  if (result >= 0) return;
  // A method returning HRESULT gets the failure code in its result slot instead of an exception.
  if (aMethod->imeResultIn == riEAXHRESULT) {
    *static_cast<HRESULT*>(aParams[aMethod->imeParamCount]) = result;
    return;
  }
  // With the thread's error information cleared, nxRaiseSafeCallError raises EOleSysError carrying
  // only the code.
  platform::nxSetErrorInfo(nullptr);
  nxRaiseSafeCallError(result);
}

// ---- stub ----

TnxInvokableInterfaceStub::TnxInvokableInterfaceStub(const TGUID& aClassID, const TGUID& aInterfaceID,
                                                     platform::IInterface* aInterface, HRESULT& aResult)
    : TnxInterfaceStub(aClassID, aInterfaceID, aInterface) {
  // The dynamic invoke proxy over aInterface makes the call frames InvokeMethod executes; aResult
  // carries its failure, E_NOINTERFACE when the interface has no proxy factory.
  aResult = nxInvokeRegistry()->CreateProxy(aInterfaceID, aInterface, isInvokeProxy);
}

HRESULT TnxInvokableInterfaceStub::Supports(const TGUID&, const TGUID& aInterfaceID) {
  return nxInvokeRegistry()->IsRegistered(aInterfaceID);
}

HRESULT TnxInvokableInterfaceStub::InvokeMethod(InxChannelExit*, InxClassStub*, int32_t aVersion, int32_t aMethodIndex,
                                                InxReader* aReader, InxWriter* aWriter) {
  const TnxIntfMethEntry* method = nullptr;
  TInterfacePtr<InxCallFrame> frame;
  void** params = nullptr;
  // CreateCallFrame refuses slots below 3, slots past the method table and slots without ops with
  // RPC_E_INVALIDMETHOD. The frame owns params: one entry per parameter plus the result.
  HRESULT result = isInvokeProxy->CreateCallFrame(aMethodIndex, method, frame, params);
  if (result < 0) return result;
  try {
    // Up to version 2 the message carries no name, so the method's own name is used and the name
    // check passes; from version 3 the name is read from the stream, and the stack size is not
    // sent.
    const std::u16string name = aVersion <= 2 ? method->imeName : aReader->ReadIdent();
    const int32_t count = aReader->ReadInteger();
    const int64_t stack = aVersion <= 2 ? int64_t(aReader->ReadInteger()) : int64_t(method->imeSizeOnStack);
    // Names are compared ASCII case-insensitively; any mismatch refuses the call before the method
    // runs.
    if (!platform::AsciiSameText(name, method->imeName) || count != int32_t(method->imeParamCount) ||
        stack != int64_t(method->imeSizeOnStack))
      return RPC_E_INVALID_DATAPACKET;
    for (const TnxIntfParamEntry* p : method->WireParams(aVersion, false)) {
      // From version 3 each in-parameter's value must follow that parameter's name.
      if (aVersion >= 3 && !platform::AsciiSameText(aReader->ReadIdent(), p->ipeName)) return RPC_E_INVALID_PARAMETER;
      result = nxReadTypedValue(*aReader, *p->ipeInfo, params[p->ipePos]);
      if (result < 0) return result;
    }
  } catch (const platform::Exception&) {
    return RPC_E_INVALID_DATAPACKET;
  }
  const bool safeCall = method->imeCC == ccSafeCall;
  TInterfacePtr<platform::IErrorInfo> errorInfo;
  if (safeCall) platform::nxSetErrorInfo(nullptr);
  try {
    // The frame writes the target interface into the Self entry and calls the method through its
    // ops.
    result = frame->Execute();
  } catch (...) {
    // A method without a safecall frame that raised: its failure is the
    // call's.
    result = nxSafeCallFailure(stInterface.Get());
    // The error information nxSafeCallFailure set is taken off the thread again, so a safecall
    // reply from this path carries none.
    platform::nxSetErrorInfo(nullptr);
  }
  // For a safecall method, whatever error information the method left on the thread is collected
  // for the reply.
  if (safeCall) platform::nxGetErrorInfo(errorInfo);
  // A failed call returns its code, and no reply values are written.
  if (result < 0) return result;
  for (const TnxIntfParamEntry* p : method->WireParams(aVersion, true)) {
    if (aVersion >= 3) aWriter->WriteIdent(p->ipeName);
    result = nxWriteTypedValue(*aWriter, *p->ipeInfo, params[p->ipePos]);
    if (result < 0) return result;
  }
  if (method->imeResultIn >= riEAX) {
    if (aVersion >= 3) aWriter->WriteIdent(method->imeResult.ipeName);
    result = nxWriteTypedValue(*aWriter, *method->imeResult.ipeInfo, params[method->imeParamCount]);
    if (result < 0) return result;
  }
  // Safecall replies end with the error information, the last item Dispatch reads.
  if (safeCall) return nxWriteErrorInfo(*aWriter, errorInfo.Get());
  return S_OK;
}

// ---- registration ----

void nxInvokablePairStartup() {
  // The proxy factory is registered under nxInvokableProxyID; only when that answers S_OK is it
  // made generic with priority 0, serving every interface.
  const TInterfacePtr<InxInterfaceProxyFactory> proxies(
      nxCreate<TnxInterfaceProxyFactoryOf<TnxInvokableInterfaceProxy>>());
  if (nxInterfaceProxyFactoryRegistry()->RegisterInterfaceProxyFactory(nxInvokableProxyID, proxies.Get(),
                                                                       gInvokablePairProxyControl) == S_OK)
    gInvokablePairProxyControl->RegisterGeneric(0);
  const TInterfacePtr<InxInterfaceStubFactory> stubs(
      nxCreate<TnxInterfaceStubFactoryOf<TnxInvokableInterfaceStub>>());
  if (nxInterfaceStubFactoryRegistry()->RegisterInterfaceStubFactory(nxInvokableProxyID, stubs.Get(), gInvokablePairStubControl) ==
      S_OK)
    gInvokablePairStubControl->RegisterGeneric(0);
}

// The stub side is unregistered before the proxy side, and both controls are dropped. The invoke
// registry is then released, so a later nxInvokeRegistry call makes a new, empty one.
void nxInvokablePairShutdown() {
  if (gInvokablePairStubControl) gInvokablePairStubControl->Unregister();
  if (gInvokablePairProxyControl) gInvokablePairProxyControl->Unregister();
  gInvokablePairStubControl = nullptr;
  gInvokablePairProxyControl = nullptr;
  nxInvokeRegistryShutdown();
}

}  // namespace revurov
