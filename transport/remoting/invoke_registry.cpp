/*
 * Implements dynamic invocation. A process-wide invoke registry maps interface IDs to method
 * metadata and to stub and proxy factories. A dynamic invoke stub turns calls on an interface into
 * method entries plus pointer arrays delivered to a dispatcher, and call frames turn such arrays
 * back into calls on a real interface. Wrappers join the two: each interface asked of a wrapper
 * gets a stub whose dispatcher hands every call, with a frame over the real method, to an
 * interceptor. The safecall helpers convert between HRESULTs with thread error information and
 * exceptions. The registry is made on first use and released by nxInvokeRegistryShutdown.
 */
#include "transport/remoting/invoke_registry.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "lowlevel/sync/read_write_portal.h"
#include "platform/os_error.h"
#include "platform/rtl/text.h"
#include "transport/remoting/class_proxies.h"
#include "transport/remoting/interface_stubs.h"
#include "transport/remoting/value_marshalling.h"

namespace revurov {

using platform::E_NOINTERFACE;
using platform::HRESULT;
using platform::IInterface;
using platform::S_FALSE;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;

// ---- safecall errors ----

void nxRaiseSafeCallError(HRESULT aResult) {
  // When the thread has error information, its description, source, help file and help context
  // become an EOleException with the given code.
  TInterfacePtr<platform::IErrorInfo> info;
  if (platform::nxGetErrorInfo(info) == S_OK && info) {
    std::u16string description, source, helpFile;
    uint32_t helpContext = 0;
    info->GetDescription(description);
    info->GetSource(source);
    info->GetHelpFile(helpFile);
    info->GetHelpContext(helpContext);
    // An empty description is filled with the system's message for the code.
    if (description.empty()) description = platform::SysErrorMessage(uint32_t(aResult));
    throw EOleException(description, aResult, source, helpFile, helpContext);
  }
  // Without error information the exception is EOleSysError whose text ends in the code as eight
  // upper-case hex digits. For example, 0x80004005 ends in "80004005"; the 16-byte buffer holds
  // the eight digits and the terminator.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%.8X", unsigned(uint32_t(aResult)));
  throw EOleSysError(u"OLE-Fehler " + platform::Utf8ToUtf16(hex), aResult);
}

// Must run inside a catch handler, because the bare throw below rethrows the exception being
// handled. Objects derived from TnxClass choose their own result through SafeCallException.
HRESULT nxSafeCallFailure(IInterface* aObject) noexcept {
  if (auto* cls = dynamic_cast<TnxClass*>(aObject)) return cls->SafeCallException();
  // Only EOleException and EOleSysError carry their own codes; every other exception yields
  // E_UNEXPECTED.
  HRESULT result = platform::E_UNEXPECTED;
  try {
    std::u16string message, source;
    try {
      throw;
    } catch (const EOleException& e) {
      result = e.ErrorCode();
      message = e.Message();
      source = e.Source();
    } catch (const EOleSysError& e) {
      result = e.ErrorCode();
      message = e.Message();
    } catch (const platform::Exception& e) {
      // Other framework exceptions report their class name as the source.
      message = e.Message();
      source = e.ClassName();
    } catch (const std::exception& e) {
      message = platform::Utf8ToUtf16(e.what());
    } catch (...) {
    }
    // The message and source become the thread's error information, with a null GUID.
    const TInterfacePtr<platform::ICreateErrorInfo> info = platform::nxCreateErrorInfo();
    info->SetGUID(platform::GUID_NULL);
    info->SetSource(source);
    info->SetDescription(message);
    platform::nxSetErrorInfo(platform::Supports<platform::IErrorInfo>(info));
  } catch (...) {
    // The result stands without its error information.
  }
  return result;
}

// ---- dynamic invoke stub ----

HRESULT TnxDynamicInvokeStub::OuterQueryInterface(const TGUID& iid, void** obj) noexcept {
  // Without a dispatcher the stub answers as a plain aggregatable object. With one, only the
  // implemented interface and InxInvokeDispatcher are answered here, and every other ID is asked
  // of the dispatcher.
  if (!disDispatcher) return InnerQueryInterface(iid, obj);
  if (iid == disMetaData->imdInterfaceID) {
    OuterAddRef();
    *obj = ImplementedInterface();
    return S_OK;
  }
  if (iid == InxInvokeDispatcher::IID) {
    // InxInvokeDispatcher is answered with the dispatcher itself, counted on the dispatcher.
    disDispatcher->AddRef();
    *obj = disDispatcher;
    return S_OK;
  }
  return disDispatcher->QueryInterface(iid, obj);
}

// The inner side answers the implemented interface with an inner reference; other IDs,
// InxInvokeStub among them, go through the aggregatable base.
HRESULT TnxDynamicInvokeStub::InnerQueryInterface(const TGUID& iid, void** obj) noexcept {
  if (iid == disMetaData->imdInterfaceID) {
    InnerAddRef();
    *obj = ImplementedInterface();
    return S_OK;
  }
  return TnxAggregatableObject::InnerQueryInterface(iid, obj);
}

bool TnxDynamicInvokeStub::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxInvokeStub>(this, iid, obj) || nxOfferInterface<InxInvokeHasIntfMetaData>(this, iid, obj) ||
         TnxAggregatableObject::GetInterface(iid, obj);
}

void TnxDynamicInvokeStub::DispatchCall(const TnxIntfMethEntry& aMethod, void** aParams) {
  // A stub made without a dispatcher raises E_UNEXPECTED on every call.
  if (!disDispatcher) throw EOleSysError(u"The dynamic invoke stub has no dispatcher", platform::E_UNEXPECTED);
  disDispatcher->Dispatch(&aMethod, aParams);
}

// Linear search with an exact, case-sensitive comparison against imeName; an undeclared name
// raises.
const TnxIntfMethEntry& TnxDynamicInvokeStub::MethodNamed(const char16_t* aName) const {
  for (const TnxIntfMethEntry& m : disMetaData->imdMethods)
    if (m.imeName == aName) return m;
  throw platform::Exception(u"Method \"" + std::u16string(aName) + u"\" is not declared");
}

// For a dynamic stub with a dispatcher, Attach adopts the inner interface without AddRef and takes
// over the reference the stub factory added. Any other stub gets a new counted reference.
TInterfacePtr<IInterface> nxTakeInvokeStub(InxInvokeStub* aStub) noexcept {
  auto* stub = dynamic_cast<TnxDynamicInvokeStub*>(aStub);
  if (!stub || !stub->Dispatcher()) return TInterfacePtr<IInterface>(aStub);
  return TInterfacePtr<IInterface>::Attach(stub->InnerInterface());
}

// ---- call frames ----

namespace {

// A frame over a pointer array it does not own; bcfInterface keeps the target interface counted.
class TnxBaseCallFrame : public TnxInterfacedObject, public InxCallFrame {
public:
  TnxBaseCallFrame(const TnxIntfMethEntry& aMethod, void** aParams, IInterface* aInterface)
      : bcfMethod(&aMethod), bcfParams(aParams), bcfInterface(aInterface) {}

  const TnxIntfMethEntry* GetMethEntry() override { return bcfMethod; }
  // Self is skipped because Execute fills it. For a method with imeParamCount 3 the register
  // result is copied from aValues[3] into bcfParams[3], and only when it has type information.
  HRESULT CopyFrom(void** aValues) override {
    if (!aValues) return platform::E_INVALIDARG;
    for (const TnxIntfParamEntry& p : bcfMethod->imeParams) {
      if (p.ipeOrgPos == nxOrgPosSelf) continue;
      if (const HRESULT r = nxCopyTypedValue(*p.ipeInfo, aValues[p.ipePos], bcfParams[p.ipePos]); r < 0) return r;
    }
    if (bcfMethod->imeResultIn >= riEAX && bcfMethod->imeResult.ipeInfo) {
      const uint32_t last = bcfMethod->imeParamCount;
      return nxCopyTypedValue(*bcfMethod->imeResult.ipeInfo, aValues[last], bcfParams[last]);
    }
    return S_OK;
  }
  HRESULT Execute() override {
    // The Self entry names the interface the call goes to.
    *static_cast<void**>(bcfParams[bcfMethod->imeSelfParam]) = bcfInterface.Get();
    // moCall performs the call on the target with the frame's pointer array.
    return bcfMethod->imeOps->moCall(bcfInterface.Get(), *bcfMethod, bcfParams);
  }

protected:
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxCallFrame>(this, iid, obj) || nxOfferInterface<InxInvokeHasIntfMethEntry>(this, iid, obj) ||
           TnxInterfacedObject::GetInterface(iid, obj);
  }

  const TnxIntfMethEntry* bcfMethod;
  void** bcfParams;
  TInterfacePtr<IInterface> bcfInterface;
};

// The frame's own values and pointer array.
class TnxAllocatedCallFrame : public TnxBaseCallFrame {
public:
  // acfParams has imeParamCount + 1 entries, the last for the result. moAllocate points them into
  // storage it returns, which the destructor gives back through moFree. bcfParams is set
  // afterwards because the base was built with null.
  TnxAllocatedCallFrame(const TnxIntfMethEntry& aMethod, IInterface* aInterface)
      : TnxBaseCallFrame(aMethod, nullptr, aInterface), acfParams(aMethod.imeParamCount + 1, nullptr) {
    acfValues = aMethod.imeOps->moAllocate(aMethod, acfParams.data());
    bcfParams = acfParams.data();
  }
  ~TnxAllocatedCallFrame() override { bcfMethod->imeOps->moFree(acfValues); }
  void** Params() noexcept { return acfParams.data(); }

private:
  std::vector<void*> acfParams;
  void* acfValues = nullptr;
};

// Execute hands the frame's method and pointer array to the dispatcher instead of calling the
// interface, and always answers S_OK.
template <class Base>
class TnxDispatchedFrame final : public Base {
public:
  template <class... A>
  explicit TnxDispatchedFrame(InxInvokeDispatcher* aDispatcher, A&&... aArgs)
      : Base(std::forward<A>(aArgs)...), dcfDispatcher(aDispatcher) {}
  HRESULT Execute() override {
    dcfDispatcher->Dispatch(this->bcfMethod, this->bcfParams);
    return S_OK;
  }

private:
  TInterfacePtr<InxInvokeDispatcher> dcfDispatcher;
};

}  // namespace

// ---- dynamic invoke proxy ----

TnxDynamicInvokeProxy::TnxDynamicInvokeProxy(const TnxIntfMetaData& aMetaData, IInterface* aInterface)
    : ipMetaData(&aMetaData), ipInterface(aInterface) {
  // When the target object also answers InxInvokeDispatcher, every frame this proxy makes goes to
  // that dispatcher.
  ipDispatcher = platform::Supports<InxInvokeDispatcher>(aInterface);
}

TnxDynamicInvokeProxy::~TnxDynamicInvokeProxy() = default;

bool TnxDynamicInvokeProxy::GetInterface(const TGUID& iid, void** obj) noexcept {
  return nxOfferInterface<InxInvokeProxy>(this, iid, obj) || nxOfferInterface<InxInvokeHasIntfMetaData>(this, iid, obj) ||
         TnxInterfacedObject::GetInterface(iid, obj);
}

// A method entry is accepted only when it is the very element at its imePos in this proxy's table,
// past the first three slots, and has ops. An equal entry taken from another table is refused.
bool TnxDynamicInvokeProxy::OwnMethod(const TnxIntfMethEntry* aMethod) const noexcept {
  if (!aMethod) return false;
  const auto& methods = ipMetaData->imdMethods;
  return aMethod->imePos >= 3 && aMethod->imePos < methods.size() && &methods[aMethod->imePos] == aMethod &&
         aMethod->imeOps;
}

// A caller's array gives a borrowing frame and null gives a frame with its own values; either is
// wrapped in a dispatched frame when ipDispatcher is set.
TInterfacePtr<InxCallFrame> TnxDynamicInvokeProxy::MakeFrame(const TnxIntfMethEntry& aMethod, void** aParams) {
  if (aParams) {
    if (ipDispatcher)
      return TInterfacePtr<InxCallFrame>(nxCreate<TnxDispatchedFrame<TnxBaseCallFrame>>(
          ipDispatcher.Get(), aMethod, aParams, ipInterface.Get()));
    return TInterfacePtr<InxCallFrame>(nxCreate<TnxBaseCallFrame>(aMethod, aParams, ipInterface.Get()));
  }
  if (ipDispatcher)
    return TInterfacePtr<InxCallFrame>(nxCreate<TnxDispatchedFrame<TnxAllocatedCallFrame>>(
        ipDispatcher.Get(), aMethod, ipInterface.Get()));
  return TInterfacePtr<InxCallFrame>(nxCreate<TnxAllocatedCallFrame>(aMethod, ipInterface.Get()));
}

HRESULT TnxDynamicInvokeProxy::CreateCallFrame(int32_t aIndex, const TnxIntfMethEntry*& aMethod,
                                               TInterfacePtr<InxCallFrame>& aFrame, void**& aParams) {
  aMethod = nullptr;
  aFrame = nullptr;
  aParams = nullptr;
  const auto& methods = ipMetaData->imdMethods;
  // Slots 0 to 2 are never callable; for example, aIndex 2 answers RPC_E_INVALIDMETHOD, as does a
  // slot without ops.
  if (aIndex < 3 || size_t(aIndex) >= methods.size() || !methods[size_t(aIndex)].imeOps) return RPC_E_INVALIDMETHOD;
  aMethod = &methods[size_t(aIndex)];
  aFrame = MakeFrame(*aMethod, nullptr);
  // With null params MakeFrame always builds an allocated frame, plain or dispatched, so the cast
  // reaches its Params.
  aParams = static_cast<TnxAllocatedCallFrame*>(dynamic_cast<TnxBaseCallFrame*>(aFrame.Get()))->Params();
  return S_OK;
}

HRESULT TnxDynamicInvokeProxy::CreateCallFrameFor(const TnxIntfMethEntry* aMethod, void** aParams,
                                                  TInterfacePtr<InxCallFrame>& aFrame) {
  aFrame = nullptr;
  if (!OwnMethod(aMethod)) return RPC_E_INVALIDMETHOD;
  if (!aParams) return platform::E_INVALIDARG;
  aFrame = MakeFrame(*aMethod, aParams);
  return S_OK;
}

HRESULT TnxDynamicInvokeProxy::CreateCallFrameFrom(const TnxIntfMethEntry* aMethod, void** aValues,
                                                   TInterfacePtr<InxCallFrame>& aFrame, void**& aParams) {
  aFrame = nullptr;
  aParams = nullptr;
  if (!OwnMethod(aMethod)) return RPC_E_INVALIDMETHOD;
  TInterfacePtr<InxCallFrame> frame = MakeFrame(*aMethod, nullptr);
  // On a copy failure the new frame is released and the outputs stay null.
  if (const HRESULT r = frame->CopyFrom(aValues); r < 0) return r;
  aParams = static_cast<TnxAllocatedCallFrame*>(dynamic_cast<TnxBaseCallFrame*>(frame.Get()))->Params();
  aFrame = std::move(frame);
  return S_OK;
}

// ---- factories and registry ----

namespace {

class TnxDynamicInvokeStubFactory final : public TnxInterfacedObject, public InxInvokeStubFactory {
public:
  explicit TnxDynamicInvokeStubFactory(const TnxIntfMetaData& aMeta) : disfMetaData(&aMeta) {}
  const TnxIntfMetaData* GetMetaData() override { return disfMetaData; }
  HRESULT CreateStub(InxInvokeDispatcher* aDispatcher, TInterfacePtr<InxInvokeStub>& aStub) override {
    aStub = nullptr;
    // Metadata without a stub maker, or a maker that returns null, answers E_NOINTERFACE.
    if (!disfMetaData->imdMakeStub) return E_NOINTERFACE;
    TnxDynamicInvokeStub* stub = disfMetaData->imdMakeStub(*disfMetaData, aDispatcher);
    if (!stub) return E_NOINTERFACE;
    // With a dispatcher every reference through the stub's interfaces is
    // the dispatcher's: the stub's own life is the one reference taken
    // here, for nxTakeInvokeStub.
    if (aDispatcher) stub->InnerInterface()->AddRef();
    aStub = TInterfacePtr<InxInvokeStub>(static_cast<InxInvokeStub*>(stub));
    return S_OK;
  }

protected:
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxInvokeStubFactory>(this, iid, obj) ||
           nxOfferInterface<InxInvokeHasIntfMetaData>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }

private:
  const TnxIntfMetaData* disfMetaData;
};

class TnxDynamicInvokeProxyFactory final : public TnxInterfacedObject, public InxInvokeProxyFactory {
public:
  explicit TnxDynamicInvokeProxyFactory(const TnxIntfMetaData& aMeta) : dipfMetaData(&aMeta) {}
  const TnxIntfMetaData* GetMetaData() override { return dipfMetaData; }
  HRESULT CreateProxy(IInterface* aInterface, TInterfacePtr<InxInvokeProxy>& aProxy) override {
    aProxy = nullptr;
    if (!aInterface) return platform::E_INVALIDARG;
    void* target = nullptr;
    // A failed query passes its code on; success with a null pointer becomes E_NOINTERFACE.
    if (const HRESULT r = aInterface->QueryInterface(dipfMetaData->imdInterfaceID, &target); r < 0 || !target)
      return r < 0 ? r : E_NOINTERFACE;
    // Only whether the object has it: calls ask for their own interface.
    aInterface->Release();
    aProxy = TInterfacePtr<InxInvokeProxy>(nxCreate<TnxDynamicInvokeProxy>(*dipfMetaData, aInterface));
    return S_OK;
  }

protected:
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxInvokeProxyFactory>(this, iid, obj) ||
           nxOfferInterface<InxInvokeHasIntfMetaData>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }

private:
  const TnxIntfMetaData* dipfMetaData;
};

class TnxInvokeWrapper;

// Between a wrapped interface's stub and the real interface: every call
// goes to the interceptor with a frame over the real method.
class TnxInvokeWrapperDispatcher final : public TnxInterfacedObject, public InxInvokeDispatcher {
public:
  TnxInvokeWrapperDispatcher(IInterface* aWrapper, InxInvokeInterceptor* aInterceptor, InxInvokeProxy* aProxy)
      : iwdWrapper(aWrapper), iwdInterceptor(aInterceptor), iwdProxy(aProxy) {}

  // Identity and lifetime are the wrapper's: only InxInvokeDispatcher is answered by the
  // dispatcher itself, and every other ID and every AddRef or Release goes to the wrapper.
  HRESULT QueryInterface(const TGUID& iid, void** obj) noexcept override {
    if (iid == InxInvokeDispatcher::IID) return TnxInterfacedObject::QueryInterface(iid, obj);
    return iwdWrapper->QueryInterface(iid, obj);
  }
  int32_t AddRef() noexcept override { return iwdWrapper->AddRef(); }
  int32_t Release() noexcept override { return iwdWrapper->Release(); }

  void Dispatch(const TnxIntfMethEntry* aMethod, void** aParams) override {
    TInterfacePtr<InxCallFrame> frame;
    // The frame is made over the caller's own pointer array, so anything the interceptor or the
    // real method writes reaches the caller.
    HRESULT r = iwdProxy->CreateCallFrameFor(aMethod, aParams, frame);
    if (r < 0) throw EOleSysError(u"The call frame cannot be made", r);
    r = iwdInterceptor->Intercept(aMethod, aParams, frame.Get());
    // Only a zero result returns here; any nonzero result, S_FALSE included, is treated below.
    if (r == 0) return;
    // Methods returning HRESULT get the code in their result slot; all others raise through
    // nxRaiseSafeCallError.
    if (aMethod->imeResultIn == riEAXHRESULT) {
      *static_cast<HRESULT*>(aParams[aMethod->imeParamCount]) = r;
      return;
    }
    nxRaiseSafeCallError(r);
  }

  // OwnAddRef and OwnRelease reach the dispatcher's own count, which the overrides above route to
  // the wrapper.
  int32_t OwnRelease() noexcept { return TnxInterfacedObject::Release(); }
  int32_t OwnAddRef() noexcept { return TnxInterfacedObject::AddRef(); }

protected:
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxInvokeDispatcher>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }

private:
  IInterface* iwdWrapper;  // not counted: it owns this dispatcher
  TInterfacePtr<InxInvokeInterceptor> iwdInterceptor;
  TInterfacePtr<InxInvokeProxy> iwdProxy;
};

class TnxInvokeWrapper final : public TnxInterfacedObject {
public:
  TnxInvokeWrapper(InxInvokeRegistry& aRegistry, IInterface* aInterface, InxInvokeInterceptor* aInterceptor)
      : iwRegistry(&aRegistry), iwInterface(aInterface), iwInterceptor(aInterceptor) {}
  ~TnxInvokeWrapper() override {
    // Stubs first: their interfaces count on the dispatchers' wrapper.
    iwStubRefs.clear();
    // Each dispatcher is let go by the own reference taken when it was made.
    for (TnxInvokeWrapperDispatcher* d : iwDispRefs) d->OwnRelease();
  }

  HRESULT QueryInterface(const TGUID& iid, void** obj) noexcept override {
    *obj = nullptr;
    // The wrapper's own interfaces are answered first.
    if (GetInterface(iid, obj)) return S_OK;
    {
      // A first lookup runs under the read lock; it is repeated under the write lock because
      // another thread may have added the entry in between.
      TnxPortalReadGuard read(iwPortal);
      if (auto it = iwStubs.find(platform::GUIDToString(iid)); it != iwStubs.end()) {
        AddRef();  // what a wrapped interface counts on
        *obj = it->second;
        return S_OK;
      }
    }
    try {
      TnxPortalWriteGuard write(iwPortal);
      if (auto it = iwStubs.find(platform::GUIDToString(iid)); it != iwStubs.end()) {
        AddRef();
        *obj = it->second;
        return S_OK;
      }
      void* asked = nullptr;
      HRESULT r = iwInterface->QueryInterface(iid, &asked);
      if (r < 0 || !asked) return r < 0 ? r : E_NOINTERFACE;
      // Only whether the object has it: the proxy queries again.
      iwInterface->Release();
      TInterfacePtr<InxInvokeProxy> proxy;
      r = iwRegistry->CreateProxy(iid, iwInterface.Get(), proxy);
      if (r < 0) return r;
      // The dispatcher's own count of one, from OwnAddRef, is held through iwDispRefs until
      // destruction, or dropped right away on failure.
      auto* dispatcher = nxCreate<TnxInvokeWrapperDispatcher>(this, iwInterceptor.Get(), proxy.Get());
      dispatcher->OwnAddRef();
      TInterfacePtr<InxInvokeStub> stub;
      // With this dispatcher, references to the stub's interfaces count on the wrapper.
      r = iwRegistry->CreateStub(iid, dispatcher, stub);
      void* wrapped = nullptr;
      if (r >= 0) r = stub->QueryInterface(iid, &wrapped);
      if (r < 0 || !wrapped) {
        stub = nullptr;
        dispatcher->OwnRelease();
        return r < 0 ? r : E_NOINTERFACE;
      }
      // The stub's interface counts on this wrapper; the table keeps it
      // without a count, the stub lives by the reference taken here.
      iwStubs.emplace(platform::GUIDToString(iid), wrapped);
      // nxTakeInvokeStub gives the reference that keeps the stub alive until the destructor clears
      // iwStubRefs.
      iwStubRefs.push_back(nxTakeInvokeStub(stub.Get()));
      stub = nullptr;
      iwDispRefs.push_back(dispatcher);
      *obj = wrapped;
      return S_OK;
    } catch (...) {
      // Any exception, for example from allocation, becomes E_UNEXPECTED.
      return platform::E_UNEXPECTED;
    }
  }

private:
  InxInvokeRegistry* iwRegistry;  // the process-wide registry outlives its wrappers
  TInterfacePtr<IInterface> iwInterface;
  TInterfacePtr<InxInvokeInterceptor> iwInterceptor;
  TnxInternalReadWritePortal iwPortal;
  // Keys are GUIDToString text of the interface ID.
  std::map<std::u16string, void*> iwStubs;  // braced ID text → the interface
  std::vector<TInterfacePtr<IInterface>> iwStubRefs;
  std::vector<TnxInvokeWrapperDispatcher*> iwDispRefs;
};

class TnxInvokeRegistry final : public TnxInterfacedObject, public InxInvokeRegistry {
public:
  int32_t RegisterInterface(const TnxInterfaceDecl* aDecl) override {
    // A null declaration raises; an already registered one returns its existing index.
    if (!aDecl) throw platform::Exception(u"no type info");
    TnxPortalWriteGuard write(irPortal);
    return Register(*aDecl);
  }
  void RegisterStubFactory(InxInvokeStubFactory* aFactory) override {
    if (!aFactory || !aFactory->GetMetaData()) return;
    TnxPortalWriteGuard write(irPortal);
    // The factory replaces whatever stub factory the entry had, including one made at
    // registration.
    EntryFor(*aFactory->GetMetaData()).stubs = aFactory;
  }
  void RegisterProxyFactory(InxInvokeProxyFactory* aFactory) override {
    if (!aFactory || !aFactory->GetMetaData()) return;
    TnxPortalWriteGuard write(irPortal);
    EntryFor(*aFactory->GetMetaData()).proxies = aFactory;
  }
  HRESULT IsRegistered(const TGUID& aIID) override {
    TnxPortalReadGuard read(irPortal);
    const TEntry* entry = Find(aIID);
    // An interface registered without method information answers S_FALSE, as does an unknown ID.
    return entry && entry->meta->imdHasRTTI ? S_OK : S_FALSE;
  }
  HRESULT CreateStub(const TGUID& aIID, InxInvokeDispatcher* aDispatcher, TInterfacePtr<InxInvokeStub>& aStub) override {
    aStub = nullptr;
    TInterfacePtr<InxInvokeStubFactory> factory;
    {
      TnxPortalReadGuard read(irPortal);
      // The factory is copied under the read lock and called after it is released, so its work
      // runs with the registry unlocked.
      if (const TEntry* entry = Find(aIID)) factory = entry->stubs;
    }
    if (!factory) return E_NOINTERFACE;
    return factory->CreateStub(aDispatcher, aStub);
  }
  HRESULT CreateProxy(const TGUID& aIID, IInterface* aInterface, TInterfacePtr<InxInvokeProxy>& aProxy) override {
    aProxy = nullptr;
    TInterfacePtr<InxInvokeProxyFactory> factory;
    {
      TnxPortalReadGuard read(irPortal);
      if (const TEntry* entry = Find(aIID)) factory = entry->proxies;
    }
    if (!factory) return E_NOINTERFACE;
    return factory->CreateProxy(aInterface, aProxy);
  }
  HRESULT CreateWrapper(IInterface* aInterface, InxInvokeInterceptor* aInterceptor,
                        TInterfacePtr<IInterface>& aWrapper) override {
    aWrapper = nullptr;
    if (!aInterface || !aInterceptor) return platform::E_INVALIDARG;
    // The wrapper keeps a raw pointer to this registry.
    aWrapper = TInterfacePtr<IInterface>(
        static_cast<TnxInterfacedObject*>(nxCreate<TnxInvokeWrapper>(*this, aInterface, aInterceptor)));
    return S_OK;
  }
  HRESULT Enumerate(InxInvokeEnumCallback* aCallback) override {
    if (!aCallback) return platform::E_INVALIDARG;
    std::vector<const TnxIntfMetaData*> metas;
    {
      TnxPortalReadGuard read(irPortal);
      // The metadata pointers are copied first so callbacks run unlocked. The loop stops at the
      // first failing callback and returns its code; an empty registry answers S_OK.
      for (const TEntry& e : irEntries) metas.push_back(e.meta);
    }
    HRESULT result = S_OK;
    for (const TnxIntfMetaData* meta : metas) {
      result = aCallback->Found(meta);
      if (result < 0) break;
    }
    return result;
  }

protected:
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxInvokeRegistry>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }

private:
  struct TEntry {
    const TnxIntfMetaData* meta = nullptr;
    // Set only for entries made by EntryFor; meta then points into it.
    std::unique_ptr<TnxIntfMetaData> owned;  // a factory's copy
    TInterfacePtr<InxInvokeStubFactory> stubs;
    TInterfacePtr<InxInvokeProxyFactory> proxies;
  };

  const TEntry* Find(const TGUID& aIID) const {
    auto it = irKeys.find(platform::GUIDToString(aIID));
    return it == irKeys.end() ? nullptr : &irEntries[it->second];
  }

  // The parent chain is registered first, so a parent's index is below its child's. In an empty
  // registry, registering B with parent A puts A at 0 and returns 1. Entries without method
  // information get no factories, so CreateStub and CreateProxy answer E_NOINTERFACE for them.
  int32_t Register(const TnxInterfaceDecl& aDecl) {
    const std::u16string key = aDecl.idMeta.Key();
    // A declaration already present returns its index without visiting its parent.
    if (auto it = irKeys.find(key); it != irKeys.end()) return int32_t(it->second);
    if (aDecl.idParent) Register(*aDecl.idParent);
    TEntry entry;
    entry.meta = &aDecl.idMeta;
    if (aDecl.idMeta.imdHasRTTI) {
      entry.stubs = TInterfacePtr<InxInvokeStubFactory>(nxCreate<TnxDynamicInvokeStubFactory>(aDecl.idMeta));
      entry.proxies = TInterfacePtr<InxInvokeProxyFactory>(nxCreate<TnxDynamicInvokeProxyFactory>(aDecl.idMeta));
    }
    irEntries.push_back(std::move(entry));
    irKeys.emplace(key, irEntries.size() - 1);
    return int32_t(irEntries.size() - 1);
  }

  // Unknown metadata is stored as a copy with both factory fields cleared, so a factory can be
  // registered before its declaration. A later RegisterInterface with the same key then returns
  // this entry's index.
  TEntry& EntryFor(const TnxIntfMetaData& aMeta) {
    const std::u16string key = aMeta.Key();
    if (auto it = irKeys.find(key); it != irKeys.end()) return irEntries[it->second];
    TEntry entry;
    entry.owned = std::make_unique<TnxIntfMetaData>(aMeta);
    entry.owned->imdInvokeStubFactory = nullptr;
    entry.owned->imdInvokeProxyFactory = nullptr;
    entry.meta = entry.owned.get();
    irEntries.push_back(std::move(entry));
    irKeys.emplace(key, irEntries.size() - 1);
    return irEntries.back();
  }

  TnxInternalReadWritePortal irPortal;
  std::deque<TEntry> irEntries;  // addresses stay put as it grows
  // Key text to index in irEntries.
  std::map<std::u16string, size_t> irKeys;
};

std::atomic<InxInvokeRegistry*> gRegistry{nullptr};

}  // namespace

// Each thread that finds no registry makes one; the compare-exchange lets one win, and the losers
// release theirs and use the winner. The global keeps the reference from AddRef, and the returned
// pointer holds its own.
TInterfacePtr<InxInvokeRegistry> nxInvokeRegistry() {
  InxInvokeRegistry* registry = gRegistry.load(std::memory_order_acquire);
  if (!registry) {
    auto* made = static_cast<InxInvokeRegistry*>(nxCreate<TnxInvokeRegistry>());
    made->AddRef();
    if (gRegistry.compare_exchange_strong(registry, made, std::memory_order_acq_rel)) {
      registry = made;
    } else {
      made->Release();
    }
  }
  return TInterfacePtr<InxInvokeRegistry>(registry);
}

void nxInvokeRegistryShutdown() noexcept {
  // The exchange lets only one caller release the registry; a later nxInvokeRegistry call makes a
  // fresh, empty one.
  if (InxInvokeRegistry* registry = gRegistry.exchange(nullptr, std::memory_order_acq_rel)) registry->Release();
}

}  // namespace revurov
