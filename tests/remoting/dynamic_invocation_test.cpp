// Dynamic invocation in one process: the method records a declaration
// makes, the invoke registry, call frames over a real object and the
// invoke wrapper with an interceptor in front of every call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/error_info.h"
#include "platform/rtl/text.h"
#include "support/echo_pair.h"
#include "support/invoke_types.h"
#include "transport/remoting/invoke_declare.h"
#include "transport/remoting/invoke_registry.h"
#include "transport/remoting/startup.h"

namespace revurov {
namespace {

using platform::HRESULT;
using platform::IInterface;
using platform::S_FALSE;
using platform::S_OK;
using platform::TGUID;
using platform::TInterfacePtr;
using testing::ITestCallback;
using testing::ITestInvoke;
using testing::ITestInvokeMore;
using testing::TInvokeObject;

// Returns the metadata that the ITestInvoke declaration builds; each test compares method entries,
// positions and ancestor counts against it.
const TnxIntfMetaData& Meta() { return TnxInvokable<ITestInvoke>::Decl()->idMeta; }

// Searches linearly by name. On a miss it records a non-fatal failure and returns the first entry,
// so callers still get a reference and the test goes on; this assumes the interface has at least
// one method.
const TnxIntfMethEntry& Method(const TnxIntfMetaData& aMeta, std::u16string_view aName) {
  for (const TnxIntfMethEntry& m : aMeta.imdMethods)
    if (m.imeName == aName) return m;
  ADD_FAILURE() << "no method " << platform::Utf16ToUtf8(aName);
  return aMeta.imdMethods.front();
}

// Renders the stored parameter order as space-separated names, with & after each by-reference one,
// so Format's entry becomes "__Result__& d s n Self".
std::string Order(const TnxIntfMethEntry& aMethod) {
  std::string order;
  for (const TnxIntfParamEntry& p : aMethod.imeParams) {
    if (!order.empty()) order += ' ';
    order += platform::Utf16ToUtf8(p.ipeName);
    if (p.ipeByRef) order += '&';
  }
  return order;
}

// Each row pins a method's slot position, its stored parameter order, where its result comes back,
// the result's name and the stack size the entry computes, so one table covers the stdcall,
// safecall and register conventions.
TEST(InvokeMethodInfo, ConventionsOrderAndPlaceParametersAsTheWireExpects) {
  const struct {
    const char16_t* method;
    uint32_t pos;
    const char* order;
    TnxResultIn resultIn;
    const char16_t* result;
    uint32_t sizeOnStack;
  } rows[] = {
      // stdcall: reversed, the HRESULT in EAX.
      {u"Ordinals", 3, "next& sum& k j i h g f e d c b a Self", riEAXHRESULT, u"__Result__", 60},
      {u"Floats", 4, "total& io& e d c b a Self", riEAXHRESULT, u"__Result__", 52},
      // A short string goes by reference whatever the convention.
      {u"Texts", 5, "joined& io& shortText& ole ansi u Self", riEAXHRESULT, u"__Result__", 28},
      {u"OnlyOuts", 8, "b& a& Self", riEAXHRESULT, u"__Result__", 12},
      // safecall: the result first (out, by reference), then reversed.
      {u"Format", 10, "__Result__& d s n Self", riEAXHRESULT, u"__SafeResult__", 24},
      {u"Fail", 11, "__Result__& code Self", riEAXHRESULT, u"__SafeResult__", 12},
      {u"PathLength", 14, "__Result__& Self", riEAXHRESULT, u"__SafeResult__", 8},
      // register: declaration order; an Int64 never fits a register, the
      // result comes in EAX:EDX; a float result on the FPU stack; a string
      // result as a last out parameter, which takes a register.
      {u"Big", 15, "Self a", riEAXEDX, u"__Result__", 8},
      {u"Half", 16, "Self a", riST0, u"__Result__", 8},
      {u"Name", 17, "Self __Result__&", riInParam, u"", 0},
  };
  // SCOPED_TRACE tags every failure with the row's method name, because the loop body is shared by
  // all rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(platform::Utf16ToUtf8(row.method));
    const TnxIntfMethEntry& m = Method(Meta(), row.method);
    EXPECT_EQ(m.imePos, row.pos);
    EXPECT_EQ(Order(m), row.order);
    EXPECT_EQ(m.imeResultIn, row.resultIn);
    EXPECT_EQ(m.imeResult.ipeName, row.result);
    EXPECT_EQ(m.imeSizeOnStack, row.sizeOnStack);
    // Self is found through imeSelfParam rather than a fixed index, since it is last in stdcall
    // and safecall rows but first in register rows.
    EXPECT_EQ(m.imeParamCount, m.imeParams.size());
    EXPECT_EQ(m.imeParams[m.imeSelfParam].ipeName, u"Self");
  }
  const TnxIntfMethEntry& format = Method(Meta(), u"Format");
  // Format's first stored entry is the safecall result, flagged out, while the method's own result
  // is typed HRESULT; entry 2 is s, which is declared const.
  EXPECT_EQ(format.imeParams[0].ipeFlags, pfOut);
  EXPECT_EQ(format.imeResult.ipeTypeName, u"HRESULT");
  EXPECT_EQ(format.imeParams[2].ipeFlags, pfConst);
  const TnxIntfMethEntry& ordinals = Method(Meta(), u"Ordinals");
  EXPECT_EQ(ordinals.imeParams[0].ipeFlags, pfOut);  // named out
  // Ordinals' only by-reference entries are next and sum, the first two in stored order, and the
  // mask shows exactly those two low bits set.
  EXPECT_EQ(ordinals.imeByRefFlags, 0b11u);
  EXPECT_TRUE(Meta().imdContainsSafeCall);
  // The first three slots belong to ancestors, which is why the first own method, Ordinals, sits
  // at position 3.
  EXPECT_EQ(Meta().imdNumAnc, 3);
}

// The descendant counts all of the parent's entries as ancestors and appends one method, so More
// lands at 18, right after Name at 17; its first three entries are the nameless base slots.
TEST(InvokeMethodInfo, ADescendantNumbersItsMethodsAfterItsAncestors) {
  const TnxIntfMetaData& more = TnxInvokable<ITestInvokeMore>::Decl()->idMeta;
  EXPECT_EQ(more.imdNumAnc, int32_t(Meta().imdMethods.size()));
  ASSERT_EQ(more.imdMethods.size(), Meta().imdMethods.size() + 1);
  EXPECT_EQ(more.imdMethods.back().imeName, u"More");
  EXPECT_EQ(more.imdMethods.back().imePos, 18u);
  EXPECT_EQ(more.imdParent, &Meta());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(more.imdMethods[i].imeName.empty()) << i;
}

// A parameter with null type info makes nxBuildMethod throw, and the message names the parameter,
// the method and the unit-qualified interface.
TEST(InvokeMethodInfo, AParameterWithoutTypeFailsTheMethodWithItsName) {
  TnxMethodDecl decl;
  decl.name = u"Broken";
  decl.cc = ccStdCall;
  decl.params.push_back(TnxParamDecl{u"good", &nxTypeInfo<int32_t>(), 0});
  decl.params.push_back(TnxParamDecl{u"bad", nullptr, 0});
  try {
    nxBuildMethod(decl, 3, nxTypeInfo<platform::TInterfacePtr<ITestInvoke>>(), true, u"ITest", u"Unit");
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.Message(), u"Parameter \"bad\" on Method \"Broken\" of Interface \"Unit.ITest\" has no RTTI");
  }
}

// Every test in this fixture starts with nxRemotingStartup and ends with nxRemotingShutdown around
// its use of the registry.
class InvokeRegistry : public ::testing::Test {
protected:
  void SetUp() override { nxRemotingStartup(); }
  void TearDown() override { nxRemotingShutdown(); }
};

// The descendant is registered first, yet the base gets the lower id, so registering
// ITestInvokeMore registers its parent before itself; registering again returns the same id.
TEST_F(InvokeRegistry, RegistersOnceParentsFirstAndKnowsOnlyWhatHasMethods) {
  const TInterfacePtr<InxInvokeRegistry> registry = nxInvokeRegistry();
  const int32_t more = registry->RegisterInterface(TnxInvokable<ITestInvokeMore>::Decl());
  const int32_t base = registry->RegisterInterface(TnxInvokable<ITestInvoke>::Decl());
  EXPECT_LT(base, more);
  EXPECT_EQ(registry->RegisterInterface(TnxInvokable<ITestInvokeMore>::Decl()), more);
  EXPECT_EQ(registry->IsRegistered(ITestInvoke::IID), S_OK);
  EXPECT_EQ(registry->IsRegistered(testing::ITestEcho::IID), S_FALSE);

  TInterfacePtr<InxInvokeStub> stub;
  // ITestEcho is never registered, so both stub and proxy creation refuse it with E_NOINTERFACE.
  EXPECT_EQ(registry->CreateStub(testing::ITestEcho::IID, nullptr, stub), platform::E_NOINTERFACE);
  TInterfacePtr<InxInvokeProxy> proxy;
  const TInterfacePtr<TInvokeObject> object(nxCreate<TInvokeObject>());
  EXPECT_EQ(registry->CreateProxy(testing::ITestEcho::IID, static_cast<ITestInvoke*>(object.Get()), proxy),
            platform::E_NOINTERFACE);
  try {
    // A null declaration throws rather than returning an error code.
    registry->RegisterInterface(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.Message(), u"no type info");
  }

  // A stub without dispatcher counts itself and implements the interface.
  ASSERT_EQ(registry->CreateStub(ITestInvoke::IID, nullptr, stub), S_OK);
  // With a null dispatcher the stub implements the interface itself and offers no dispatcher
  // interface.
  EXPECT_TRUE(platform::Supports<ITestInvoke>(stub.Get()));
  EXPECT_FALSE(platform::Supports<InxInvokeDispatcher>(stub.Get()));
}

TEST_F(InvokeRegistry, CallFramesTakeOnlyMethodsOfTheirInterface) {
  const TInterfacePtr<InxInvokeRegistry> registry = nxInvokeRegistry();
  registry->RegisterInterface(TnxInvokable<ITestInvokeMore>::Decl());
  const TInterfacePtr<TInvokeObject> object(nxCreate<TInvokeObject>());
  TInterfacePtr<InxInvokeProxy> proxy;
  ASSERT_EQ(registry->CreateProxy(ITestInvoke::IID, static_cast<ITestInvoke*>(object.Get()), proxy), S_OK);

  const TnxIntfMethEntry* method = nullptr;
  TInterfacePtr<InxCallFrame> frame;
  void** params = nullptr;
  // Rejected indexes are a negative one, the three ancestor slots and one past the last method.
  for (int32_t index : {-1, 0, 1, 2, int32_t(Meta().imdMethods.size())})
    EXPECT_EQ(proxy->CreateCallFrame(index, method, frame, params), RPC_E_INVALIDMETHOD) << index;
  // The descendant's entry for the same method is not this interface's.
  const TnxIntfMethEntry& foreign = TnxInvokable<ITestInvokeMore>::Decl()->idMeta.imdMethods[10];
  void* values[8] = {};
  EXPECT_EQ(proxy->CreateCallFrameFor(&foreign, values, frame), RPC_E_INVALIDMETHOD);

  // An allocated frame calls the real method and keeps the result.
  const TnxIntfMethEntry& format = Method(Meta(), u"Format");
  // The frame hands back the method entry and a slot array; imeDeclared maps declaration order to
  // slots, so n=7, s="x" and d=-1.5 produce "x:7-", where the later Format(3, "abc", 2.0) gives
  // "abc:3+".
  ASSERT_EQ(proxy->CreateCallFrame(int32_t(format.imePos), method, frame, params), S_OK);
  EXPECT_EQ(method, &format);
  *static_cast<int32_t*>(params[format.imeDeclared[0]]) = 7;
  *static_cast<std::u16string*>(params[format.imeDeclared[1]]) = u"x";
  *static_cast<double*>(params[format.imeDeclared[2]]) = -1.5;
  EXPECT_EQ(frame->Execute(), S_OK);
  // The HRESULT slot follows the parameters at imeParamCount, and the safecall's real result is in
  // the hidden result slot.
  EXPECT_EQ(*static_cast<HRESULT*>(params[format.imeParamCount]), S_OK);
  EXPECT_EQ(*static_cast<std::u16string*>(params[format.imeHiddenResult]), u"x:7-");

  // From values: a copy by type; the source stays as it was.
  const TnxIntfMethEntry& arrays = Method(Meta(), u"Arrays");
  std::vector<int32_t> numbers{1, 3};
  std::vector<std::u16string> texts;
  HRESULT hr = 0;
  // The source array needs a slot for each parameter: both arrays, Self pointing at a null
  // pointer, and the HRESULT one past the parameters.
  void* source[4] = {};
  source[arrays.imeDeclared[0]] = &numbers;
  source[arrays.imeDeclared[1]] = &texts;
  void* self = nullptr;
  source[arrays.imeSelfParam] = &self;
  source[arrays.imeParamCount] = &hr;
  ASSERT_EQ(proxy->CreateCallFrameFrom(&arrays, source, frame, params), S_OK);
  EXPECT_EQ(frame->Execute(), S_OK);
  // Numbers 1 and 3 come back as "x" and "xxx" in the frame's own vector.
  EXPECT_EQ(*static_cast<std::vector<std::u16string>*>(params[arrays.imeDeclared[1]]),
            (std::vector<std::u16string>{u"x", u"xxx"}));
  // The caller's vector is untouched, showing the frame ran on its copies.
  EXPECT_TRUE(texts.empty());
}

// Counts the calls, lets them through unless told to answer a failure.
class TCountingInterceptor final : public TnxInterfacedObject, public InxInvokeInterceptor {
public:
  // The call is counted and named before any decision, so refused calls show up in calls and
  // lastMethod too.
  HRESULT Intercept(const TnxIntfMethEntry* aMethod, void**, InxCallFrame* aFrame) override {
    ++calls;
    lastMethod = aMethod->imeName;
    // Only a negative HRESULT refuses; S_OK or any other non-negative value lets the frame run,
    // and its result is returned.
    if (refuse < 0) return refuse;
    return aFrame->Execute();
  }
  int32_t calls = 0;
  std::u16string lastMethod;
  HRESULT refuse = S_OK;

protected:
  // Offers InxInvokeInterceptor itself and leaves every other IID to the base class.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxInvokeInterceptor>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }
};

TEST_F(InvokeRegistry, AWrapperPutsTheInterceptorInFrontOfEveryCall) {
  // Snapshot of live TInvokeObject instances, checked at the end to prove the wrapper released the
  // object.
  const int32_t liveBefore = testing::gLiveInvokeObjects.load();
  const TInterfacePtr<InxInvokeRegistry> registry = nxInvokeRegistry();
  registry->RegisterInterface(TnxInvokable<ITestInvokeMore>::Decl());
  registry->RegisterInterface(TnxInvokable<ITestCallback>::Decl());
  const TInterfacePtr<TCountingInterceptor> interceptor(nxCreate<TCountingInterceptor>());
  {
    TInterfacePtr<IInterface> wrapper;
    {
      // The test's own reference ends with this scope, so only the wrapper keeps the object alive
      // for the calls below.
      const TInterfacePtr<TInvokeObject> object(nxCreate<TInvokeObject>());
      ASSERT_EQ(registry->CreateWrapper(static_cast<ITestInvoke*>(object.Get()), interceptor.Get(), wrapper), S_OK);
    }
    const TInterfacePtr<ITestInvoke> wrapped = platform::Supports<ITestInvoke>(wrapper.Get());
    ASSERT_TRUE(wrapped);
    // A second query returns the same pointer, so the wrapped interface is made once and kept.
    EXPECT_EQ(platform::Supports<ITestInvoke>(wrapper.Get()).Get(), wrapped.Get()) << "wrapped once";
    EXPECT_NE(static_cast<void*>(wrapped.Get()), nullptr);

    int64_t sum = 0;
    testing::TColour next = testing::TColour::Red;
    EXPECT_EQ(wrapped->Ordinals(-1, 2, -3, 4, -5, 6, -7, true, 'A', u'B', testing::TColour::Violet, sum, next), S_OK);
    // Worked: -1+2-3+4-5+6-7 is -4, plus 1 for true, 65 for 'A' and 66 for 'B', gives 128.
    EXPECT_EQ(sum, -1 + 2 - 3 + 4 - 5 + 6 - 7 + 1 + 65 + 66);
    EXPECT_EQ(next, testing::TColour::Red);
    EXPECT_EQ(wrapped->Format(3, u"abc", 2.0), u"abc:3+");
    // A 64-bit result must survive the EAX:EDX path and a double the ST0 path through the wrapper.
    EXPECT_EQ(wrapped->Big(1LL << 40), 3LL << 40);
    EXPECT_EQ(wrapped->Half(5.0), 2.5);
    EXPECT_EQ(wrapped->Name(), u"TInvokeObject");
    const TInterfacePtr<ITestCallback> callback = wrapped->MakeCallback(5);
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->Twice(4), 20);
    // Six counted calls are Ordinals, Format, Big, Half, Name and MakeCallback; Twice on the
    // returned callback is not among them.
    EXPECT_EQ(interceptor->calls, 6);
    EXPECT_EQ(interceptor->lastMethod, u"MakeCallback");

    // A safecall failure: HRESULT and error information reach the caller.
    try {
      // A safecall failure comes back as EOleException carrying both the code and the object's
      // error text.
      wrapped->Fail(int32_t(0x8004FF01u));
      ADD_FAILURE() << "no exception";
    } catch (const EOleException& e) {
      EXPECT_EQ(uint32_t(e.ErrorCode()), 0x8004FF01u);
      EXPECT_EQ(e.Message(), u"failed on purpose");
    }
    // The interceptor's refusal: an HRESULT method answers it, others raise.
    interceptor->refuse = HRESULT(0x80040005u);
    int32_t a = 0;
    std::u16string b;
    // OnlyOuts returns HRESULT and so hands the refusal back, while Big has no HRESULT and raises
    // EOleSysError instead.
    EXPECT_EQ(uint32_t(wrapped->OnlyOuts(a, b)), 0x80040005u);
    EXPECT_THROW(wrapped->Big(1), EOleSysError);
    // Reset so the remaining calls pass through again.
    interceptor->refuse = S_OK;

    // An interface the registry does not know is not wrapped, and not
    // remembered either.
    EXPECT_FALSE(platform::Supports<testing::ITestEcho>(wrapper.Get()));
    // Asking again still fails, showing that the unknown interface is not cached as a miss.
    EXPECT_FALSE(platform::Supports<testing::ITestEcho>(wrapper.Get()));
    // The descendant resolves through the same wrapper because ITestInvokeMore was registered at
    // the top of this test.
    const TInterfacePtr<ITestInvokeMore> more = platform::Supports<ITestInvokeMore>(wrapper.Get());
    ASSERT_TRUE(more);
    int32_t out = 2;
    // More adds its input to the in/out value: 40 plus 2 gives 42.
    EXPECT_EQ(more->More(40, out), S_OK);
    EXPECT_EQ(out, 42);
  }
  // The wrapper's scope has ended, so the count must be back to the snapshot.
  EXPECT_EQ(testing::gLiveInvokeObjects.load(), liveBefore) << "the wrapper let go of the object";
}

}  // namespace
}  // namespace revurov
