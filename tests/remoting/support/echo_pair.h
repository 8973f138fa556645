// A one-method test interface with its object and interface stub: Echo
// answers the bytes it was given. The stub's method 1 echoes a binary value;
// a test may hold a call inside the object through `onEcho`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "lowlevel/objects/interfaced_object.h"
#include "platform/guid.h"
#include "platform/rtl/interface.h"
#include "transport/remoting/interface_proxies.h"
#include "transport/remoting/interface_stubs.h"
#include "transport/remoting/remoting_interfaces.h"

namespace revurov::testing {

// This interface is what the stub and proxy below marshal. Its single method, Echo, is expected to
// return the given bytes.
class ITestEcho : public virtual platform::IInterface {
public:
  static constexpr platform::TGUID IID = platform::nxGuid("{0B7E6A52-2C4D-4E8F-9A1B-3C5D7E9F1A01}");
  virtual std::vector<uint8_t> Echo(const std::vector<uint8_t>& aBytes) = 0;
};

inline constexpr platform::TGUID kEchoClassID = platform::nxGuid("{0B7E6A52-2C4D-4E8F-9A1B-3C5D7E9F1A02}");
inline constexpr platform::TGUID kEchoStubID = platform::nxGuid("{0B7E6A52-2C4D-4E8F-9A1B-3C5D7E9F1A03}");
// The proxy writes this index first, and the stub refuses any other index with
// RPC_E_INVALIDMETHOD.
inline constexpr int32_t kEchoMethod = 1;

// These counters go up in the constructors and down in the destructors, so a test can check that
// every echo object and stub has been released.
inline std::atomic<int32_t> gLiveEchoObjects{0};
inline std::atomic<int32_t> gLiveEchoStubs{0};

class TestEchoObject final : public TnxInterfacedObject, public ITestEcho, public InxClass {
public:
  TestEchoObject() { ++gLiveEchoObjects; }
  ~TestEchoObject() override { --gLiveEchoObjects; }

  std::vector<uint8_t> Echo(const std::vector<uint8_t>& aBytes) override {
    // Runs before the answer is returned, so a test can block or observe a call while it is inside
    // the object.
    if (onEcho) onEcho();
    return aBytes;
  }
  platform::HRESULT GetClassID(platform::TGUID& aClassID) override {
    aClassID = kEchoClassID;
    return platform::S_OK;
  }

  std::function<void()> onEcho;

protected:
  bool GetInterface(const platform::TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<ITestEcho>(this, iid, obj) || nxOfferInterface<InxClass>(this, iid, obj) ||
           TnxInterfacedObject::GetInterface(iid, obj);
  }
};

class TestEchoStub final : public TnxInterfaceStub {
public:
  // The HRESULT out parameter is left untouched.
  TestEchoStub(const platform::TGUID& aClassID, const platform::TGUID& aInterfaceID, platform::IInterface* aInterface,
               platform::HRESULT&)
      : TnxInterfaceStub(aClassID, aInterfaceID, aInterface) {
    ++gLiveEchoStubs;
  }
  ~TestEchoStub() override { --gLiveEchoStubs; }

protected:
  platform::HRESULT InvokeMethod(InxChannelExit*, InxClassStub*, int32_t, int32_t aMethodIndex, InxReader* aReader,
                                 InxWriter* aWriter) override {
    if (aMethodIndex != kEchoMethod) return RPC_E_INVALIDMETHOD;
    // The request layout is the method index, then an integer size, then that many binary bytes,
    // as the proxy's Call writes them.
    const int32_t size = aReader->ReadInteger();
    // The size comes from the caller and is refused when it is negative or larger than the bytes
    // left, before the vector is sized by it.
    if (size < 0 || size > aReader->BytesLeft()) return platform::E_INVALIDARG;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    aReader->ReadBinary(bytes.data(), size);
    // The stub's interface is asked for ITestEcho, and the bytes are handed to its Echo.
    auto echo = platform::Supports<ITestEcho>(stInterface.Get());
    const std::vector<uint8_t> answer = echo->Echo(bytes);
    // The answer uses the same size-then-bytes layout, which the proxy's Call reads back.
    aWriter->WriteInteger(static_cast<int32_t>(answer.size()));
    aWriter->WriteBinary(answer.data(), static_cast<int32_t>(answer.size()));
    return platform::S_OK;
  }
};

// The calling side: Echo as method 1 through the class proxy.
class TestEchoProxy final : public TnxInterfaceProxy {
public:
  using TnxInterfaceProxy::TnxInterfaceProxy;

protected:
  platform::HRESULT QueryProxy(const platform::TGUID& aIID, void** aObj) noexcept override {
    if (aIID == ITestEcho::IID) {
      // The reference is taken before the pointer is handed out, as the caller releases what it
      // receives.
      epEcho.AddRef();
      *aObj = static_cast<ITestEcho*>(&epEcho);
      return platform::S_OK;
    }
    *aObj = nullptr;
    return platform::E_NOINTERFACE;
  }

private:
  class TEcho final : public TnxProxied<ITestEcho> {
  public:
    using TnxProxied::TnxProxied;
    std::vector<uint8_t> Echo(const std::vector<uint8_t>& aBytes) override {
      // Forwards to the owning proxy, which does the marshalling.
      return static_cast<TestEchoProxy*>(pOwner)->Call(aBytes);
    }
  };

  // An empty answer when the call fails.
  std::vector<uint8_t> Call(const std::vector<uint8_t>& aBytes) {
    int32_t version = 0;
    platform::TInterfacePtr<InxWriter> writer;
    // If the call cannot be created, the answer is empty and lastResult keeps its earlier value.
    if (CreateCall(nxInterfaceMethodCall, version, writer) < 0) return {};
    writer->WriteInteger(kEchoMethod);
    writer->WriteInteger(static_cast<int32_t>(aBytes.size()));
    writer->WriteBinary(aBytes.data(), static_cast<int32_t>(aBytes.size()));
    platform::TInterfacePtr<InxReader> reader;
    // A negative result also gives an empty answer, so lastResult is what tells a failed call
    // apart from an empty echo.
    lastResult = SendCall(writer.Get(), reader);
    if (lastResult < 0) return {};
    std::vector<uint8_t> answer(static_cast<size_t>(reader->ReadInteger()));
    reader->ReadBinary(answer.data(), static_cast<int32_t>(answer.size()));
    return answer;
  }

  // Constructed with this proxy as its owner, which TEcho::Echo reaches through pOwner.
  TEcho epEcho{*this};

public:
  platform::HRESULT lastResult = platform::S_OK;
};

}  // namespace revurov::testing
