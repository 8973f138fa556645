// TnxClass: its class ID, the reference store that keeps a class's single
// live instance, and what a method answers for an exception.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/error_info.h"
#include "transport/remoting/class_proxies.h"

namespace revurov {
namespace {

using platform::HRESULT;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;

// Class ID handed to the served objects; the store test needs a non-null one for each instance it
// creates.
constexpr TGUID kClassID = platform::nxGuid("{0B7E6A52-2C4D-4E8F-9A1B-3C5D7E9F1A50}");

// Inherits TnxClass's constructors so that nxCreate can pass the class ID, the store and a third
// argument straight through.
class TServed final : public TnxClass {
public:
  using TnxClass::TnxClass;

  // A method that raises and answers as a served method does.
  HRESULT Fail(const std::function<void()>& aRaise) {
    // The catch-all matters because Fail is given both EnxBaseException and std::runtime_error,
    // and both must reach SafeCallException.
    try {
      aRaise();
      return S_OK;
    } catch (...) {
      // Called inside the handler, where the exception is still current; SafeCallException turns
      // it into the HRESULT the test checks.
      return SafeCallException();
    }
  }
};

// Records the exception class and message it was given. While handles is true it claims the
// exception and sets a result the test checks for.
class THandler final : public TnxInterfacedObject, public platform::IServerExceptionHandler {
public:
  void OnException(std::u16string_view, std::u16string_view aExceptionClass, std::u16string_view aMessage,
                   const void*, bool& aHandled, HRESULT& aResult) override {
    exceptionClass = aExceptionClass;
    message = aMessage;
    aHandled = handles;
    // aResult is set only when the exception is claimed; when it is not, the served method is
    // expected to answer E_UNEXPECTED.
    if (handles) aResult = HRESULT(0x80040200u);
  }
  bool handles = true;
  std::u16string exceptionClass;
  std::u16string message;

protected:
  // Offering IServerExceptionHandler lets the handler be reached through that interface; any other
  // ID goes to the base.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<platform::IServerExceptionHandler>(this, iid, obj) ||
           TnxInterfacedObject::GetInterface(iid, obj);
  }
};

// A null aClassID gives an object that answers GUID_NULL; a null aStore registers it nowhere.
TInterfacePtr<TServed> Make(const TGUID* aClassID, TnxClassReferenceStore* aStore = nullptr) {
  return TInterfacePtr<TServed>(nxCreate<TServed>(aClassID, aStore, nullptr));
}

TEST(TnxClass, AnswersItsClassIDOrNone) {
  TGUID id{};
  EXPECT_EQ(Make(&kClassID)->GetClassID(id), S_OK);
  EXPECT_EQ(id, kClassID);
  // The same id is reused, so GUID_NULL must overwrite the kClassID written by the first call.
  EXPECT_EQ(Make(nullptr)->GetClassID(id), S_OK);
  EXPECT_EQ(id, platform::GUID_NULL);
}

TEST(TnxClass, TheStoreKeepsTheFirstLiveInstanceOnly) {
  TnxClassReferenceStore store;
  auto first = Make(&kClassID, &store);
  // Creating an instance records it in the store at once, with no separate registration call.
  EXPECT_EQ(store.crsRef, first.Get());
  auto second = Make(&kClassID, &store);
  EXPECT_EQ(store.crsRef, first.Get());
  second = nullptr;
  EXPECT_EQ(store.crsRef, first.Get());
  first = nullptr;
  // Releasing the recorded instance empties the store.
  EXPECT_EQ(store.crsRef, nullptr);
  // An empty store takes the next one.
  auto third = Make(&kClassID, &store);
  EXPECT_EQ(store.crsRef, third.Get());
}

TEST(TnxClass, AnExceptionBecomesTheHandlersAnswerOrAnUnexpectedResultWithItsMessage) {
  auto served = Make(&kClassID);
  const auto raise = [] { throw EnxBaseException(u"broken"); };
  // The expected text comes from Message() of an equal exception, so the checks follow however
  // EnxBaseException builds its message.
  const std::u16string message = EnxBaseException(u"broken").Message();

  // No handler: E_UNEXPECTED, the message in the thread's error information.
  EXPECT_EQ(served->Fail(raise), platform::E_UNEXPECTED);
  // With no handler, the message has to be found in the thread's error information.
  TInterfacePtr<platform::IErrorInfo> info;
  ASSERT_EQ(platform::nxGetErrorInfo(info), S_OK);
  std::u16string description;
  info->GetDescription(description);
  EXPECT_EQ(description, message);

  const TInterfacePtr<THandler> handler(nxCreate<THandler>());
  served->SetServerExceptionHandler(handler.Get());
  // Once a handler is set, the handler's result replaces E_UNEXPECTED.
  EXPECT_EQ(served->Fail(raise), HRESULT(0x80040200u));
  EXPECT_EQ(handler->exceptionClass, u"EnxBaseException");
  EXPECT_EQ(handler->message, message);

  handler->handles = false;
  // The handler is still asked and still records the message, here taken from the std::exception's
  // text; because it does not claim the exception, the answer falls back to E_UNEXPECTED.
  EXPECT_EQ(served->Fail([] { throw std::runtime_error("plain"); }), platform::E_UNEXPECTED);
  EXPECT_EQ(handler->message, u"plain");
}

}  // namespace
}  // namespace revurov
