/*
 * Marshals InxClassActivator::CreateInstance across a channel. The proxy side encodes a creation
 * request and decodes the returned interface; the stub side decodes the same fields, calls the
 * real activator and encodes its product. A call enters through the nested activator that
 * QueryProxy hands out, and that activator's CreateInstance forwards to the owning proxy's
 * CreateRemote. The request carries the class ID, a flag for an outer object, the outer object
 * when the flag is set, and the interface ID, and InvokeMethod reads them back in exactly that
 * order. Startup registers both factories under one ID and keeps their controls for Shutdown.
 */
#include "transport/remoting/class_activator_pair.h"

#include "transport/remoting/factory_interfaces.h"

namespace revurov {

using platform::E_NOINTERFACE;
using platform::E_NOTIMPL;
using platform::HRESULT;
using platform::IInterface;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;

HRESULT TnxClassActivatorInterfaceProxy::QueryProxy(const TGUID& aIID, void** aObj) noexcept {
  // Only the activator interface is served; any other IID leaves *aObj nil and answers
  // E_NOINTERFACE.
  if (aIID == InxClassActivator::IID) {
    // The activator handed out is a member of this proxy, so the reference is counted through it
    // before the pointer leaves.
    apActivator.AddRef();
    *aObj = static_cast<InxClassActivator*>(&apActivator);
    return S_OK;
  }
  *aObj = nullptr;
  return E_NOINTERFACE;
}

HRESULT TnxClassActivatorInterfaceProxy::TnxActivator::CreateInstance(const TGUID& aClassID, IInterface* aOuter,
                                                                      const TGUID& aInterfaceID,
                                                                      TInterfacePtr<IInterface>& aInterface) {
  // pOwner is cast back to the proxy that embeds this activator, so the request goes over that
  // proxy's channel.
  return static_cast<TnxClassActivatorInterfaceProxy*>(pOwner)->CreateRemote(aClassID, aOuter, aInterfaceID,
                                                                             aInterface);
}

HRESULT TnxClassActivatorInterfaceProxy::CreateRemote(const TGUID& aClassID, IInterface* aOuter,
                                                      const TGUID& aInterfaceID,
                                                      TInterfacePtr<IInterface>& aInterface) {
  // Cleared first, so every early failure below returns with no interface.
  aInterface = nullptr;
  int32_t version = 0;
  TInterfacePtr<InxWriter> writer;
  HRESULT result = CreateCall(nxInterfaceMethodCall, version, writer);
  if (result < 0) return result;
  // The stub receives this as aMethodIndex and answers RPC_E_INVALIDMETHOD for any other index.
  writer->WriteInteger(nxActivatorCreateInstance);
  writer->WriteGuid(aClassID);
  // This flag alone tells the stub whether an interface reference comes before the interface ID.
  writer->WriteBoolean(aOuter != nullptr);
  if (aOuter) {
    const TInterfacePtr<InxInterfaceWriter> references = platform::Supports<InxInterfaceWriter>(static_cast<IInterface*>(writer.Get()));
    // An outer object can travel only on a writer that can carry interface references.
    if (!references) return E_NOTIMPL;
    if (result = references->WriteInterface(IInterface::IID, aOuter); result < 0) return result;
  }
  writer->WriteGuid(aInterfaceID);
  TInterfacePtr<InxReader> reader;
  if (result = SendCall(writer.Get(), reader); result < 0) return result;
  const TInterfacePtr<InxInterfaceReader> references = platform::Supports<InxInterfaceReader>(static_cast<IInterface*>(reader.Get()));
  if (!references) return E_NOTIMPL;
  // The reply holds only the marshalled interface, read under the requested interface ID.
  return references->ReadInterface(aInterfaceID, aInterface);
}

HRESULT TnxClassActivatorInterfaceStub::InvokeMethod(InxChannelExit*, InxClassStub*, int32_t, int32_t aMethodIndex,
                                                     InxReader* aReader, InxWriter* aWriter) {
  if (aMethodIndex != nxActivatorCreateInstance) return RPC_E_INVALIDMETHOD;
  const TGUID classID = aReader->ReadGuid();
  TInterfacePtr<IInterface> outer;
  HRESULT result = S_OK;
  if (aReader->ReadBoolean()) {
    const TInterfacePtr<InxInterfaceReader> references = platform::Supports<InxInterfaceReader>(static_cast<IInterface*>(aReader));
    if (!references) return E_NOTIMPL;
    if (result = references->ReadInterface(IInterface::IID, outer); result < 0) return result;
  }
  const TGUID interfaceID = aReader->ReadGuid();
  // stInterface is the served object, and it must itself offer InxClassActivator.
  const TInterfacePtr<InxClassActivator> activator = platform::Supports<InxClassActivator>(stInterface.Get());
  if (!activator) return E_NOINTERFACE;
  TInterfacePtr<IInterface> made;
  if (result = activator->CreateInstance(classID, outer.Get(), interfaceID, made); result < 0) return result;
  // A success that yields no object is reported as E_NOINTERFACE, so nothing is written as an
  // empty reference.
  if (!made) return E_NOINTERFACE;
  const TInterfacePtr<InxInterfaceWriter> references = platform::Supports<InxInterfaceWriter>(static_cast<IInterface*>(aWriter));
  if (!references) return E_NOTIMPL;
  return references->WriteInterface(interfaceID, made.Get());
}

namespace {
TInterfacePtr<InxInterfaceProxyFactoryControl> gClassActivatorPairProxyControl;
TInterfacePtr<InxInterfaceStubFactoryControl> gClassActivatorPairStubControl;
}  // namespace

void nxClassActivatorPairStartup() {
  const TInterfacePtr<InxInterfaceProxyFactory> proxies(
      nxCreate<TnxInterfaceProxyFactoryOf<TnxClassActivatorInterfaceProxy>>());
  // The control is filled only on S_OK, and only then is the factory bound to the activator
  // interface.
  if (nxInterfaceProxyFactoryRegistry()->RegisterInterfaceProxyFactory(nxClassActivatorProxyID, proxies.Get(),
                                                                       gClassActivatorPairProxyControl) == S_OK)
    gClassActivatorPairProxyControl->RegisterForInterface(0, InxClassActivator::IID);
  const TInterfacePtr<InxInterfaceStubFactory> stubs(
      nxCreate<TnxInterfaceStubFactoryOf<TnxClassActivatorInterfaceStub>>());
  if (nxInterfaceStubFactoryRegistry()->RegisterInterfaceStubFactory(nxClassActivatorProxyID, stubs.Get(),
                                                                     gClassActivatorPairStubControl) == S_OK)
    gClassActivatorPairStubControl->RegisterForInterface(0, InxClassActivator::IID);
}

void nxClassActivatorPairShutdown() {
  // The null checks let Shutdown run after a failed Startup or twice; clearing the globals
  // afterwards makes a second call do nothing.
  if (gClassActivatorPairStubControl) gClassActivatorPairStubControl->Unregister();
  if (gClassActivatorPairProxyControl) gClassActivatorPairProxyControl->Unregister();
  gClassActivatorPairStubControl = nullptr;
  gClassActivatorPairProxyControl = nullptr;
}

}  // namespace revurov
