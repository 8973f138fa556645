/*
 * Tests the persistent object base. It covers interface queries that skip reference counting,
 * mapping an interface back to its object, self-description in exception data, messages for
 * unsupported operations, and copying through the source's AssignTo. It also covers lifetime
 * monitors that report when the object is deleted, including when several threads ask for the
 * first monitor at once. TProbe adds one interface on top of the base, TTeacher knows how to copy
 * into TProbe, and TTracked brings the lifetime monitor.
 */
#include "lowlevel/objects/persistent.h"
#include "lowlevel/streams/exception_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/errors/error_codes.h"
#include "lowlevel/errors/exceptions.h"
#include "platform/rtl/rtl_exception.h"
#include "support/exception_message.h"

namespace revurov {

using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;
namespace {

// Interface offered by TProbe; Answer returns a fixed value to prove that the pointer a query
// returns is usable.
class InxProbe : public virtual IInterface {
public:
  static constexpr TGUID IID = platform::nxGuid("{0B7C1E52-3A5D-4F6E-9A11-22C3D4E5F601}");
  virtual int Answer() = 0;
};

// Interface no class here implements, used to check a failed query.
class InxAbsent : public virtual IInterface {
public:
  static constexpr TGUID IID = platform::nxGuid("{0B7C1E52-3A5D-4F6E-9A11-22C3D4E5F602}");
};

class TProbe : public TnxPersistent, public InxProbe {
  REVUROV_PERSISTENT_CLASS(TProbe)
  int Answer() override { return 42; }
  bool taught = false;

protected:
  // Offers InxProbe first and leaves every other identifier to the base, which answers IInterface
  // itself.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxProbe>(this, iid, obj) || TnxPersistent::GetInterface(iid, obj);
  }
};

TEST(Persistent, QueriesWithoutReferenceCounting) {
  TProbe probe;
  IInterface* unknown = static_cast<InxProbe*>(&probe);
  // -1 from both means the object does not count references; its owner deletes it.
  EXPECT_EQ(unknown->AddRef(), -1);
  EXPECT_EQ(unknown->Release(), -1);

  void* out = nullptr;
  ASSERT_EQ(unknown->QueryInterface(InxProbe::IID, &out), platform::S_OK);
  EXPECT_EQ(static_cast<InxProbe*>(out)->Answer(), 42);
  ASSERT_EQ(unknown->QueryInterface(IInterface::IID, &out), platform::S_OK);
  EXPECT_NE(out, nullptr);
  // out is preset to a non-null value to show that a failed query clears it.
  out = &probe;
  EXPECT_EQ(unknown->QueryInterface(InxAbsent::IID, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The private identifier leads from any interface back to the object.
  EXPECT_EQ(TnxPersistent::FromInterface(unknown), &probe);
  EXPECT_EQ(TnxPersistent::FromInterface(nullptr), nullptr);
  {
    // Holding counted pointers neither frees nor leaks (ASan): the owner frees.
    TInterfacePtr<InxProbe> held = platform::Supports<InxProbe>(unknown);
    ASSERT_TRUE(held);
    TInterfacePtr<InxProbe> copy = held;
  }
  EXPECT_EQ(probe.Answer(), 42);
}

TEST(Persistent, DescribesItselfAndRecordsUnsupportedOperations) {
  TProbe probe;
  TnxExceptionDataRef data = nxCreateExceptionDataContainer(u"ExceptionData");
  // Two values come back: the object's address under SelfPtr and its class name.
  probe.GetExceptionData(*data, false);
  ASSERT_EQ(data->Count(), 2);
  EXPECT_EQ(data->Values(0)->Name(), u"SelfPtr");
  EXPECT_EQ(data->Values(0)->AsInteger(), reinterpret_cast<intptr_t>(&probe));
  EXPECT_EQ(data->Values(1)->AsString(), u"TProbe");

  struct Case {
    std::u16string operation, message;
  } cases[] = {{u"Seek", u"RevurOV: Seek not supported by TProbe [$3001/12289]"},
               {u"", u"RevurOV: Method not supported by TProbe [$3001/12289]"}};
  // An empty operation name is written as Method in the message.
  for (const Case& c : cases) {
    // NotSupported returns the code instead of throwing.
    EXPECT_EQ(probe.NotSupported(c.operation), nxeCapabilityNotSupported);
    // The next exception of that code on this thread takes the text.
    EnxBaseException e(static_cast<int64_t>(nxeCapabilityNotSupported));
    EXPECT_EQ(e.Message(), c.message);
  }
}

class TTracked : public TnxLifetimeTrackedPersistent {
  REVUROV_PERSISTENT_CLASS(TTracked)
};

// Knows how to copy itself into a TProbe only; TProbe knows nobody.
class TTeacher : public TnxPersistent {
  REVUROV_PERSISTENT_CLASS(TTeacher)
  void AssignTo(TnxPersistent* aDest) const override {
    // Handles TProbe targets only; anything else goes to the base, which raises.
    if (auto* probe = dynamic_cast<TProbe*>(aDest))
      probe->taught = true;
    else
      TnxPersistent::AssignTo(aDest);
  }
};

TEST(Persistent, AssignGoesThroughTheSourcesAssignTo) {
  TProbe probe;
  TTeacher teacher;
  probe.Assign(&teacher);  // the target does not know the source, the source knows the target
  EXPECT_TRUE(probe.taught);
  // Called directly, AssignTo does the same job without raising.
  teacher.AssignTo(&probe);
}

TEST(Persistent, AssignWithoutAKnowingSideRaises) {
  TProbe probe;
  TTeacher teacher;
  TTracked tracked;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::u16string message;
  } cases[] = {
      {"null source", [&] { probe.Assign(nullptr); }, u"nil kann nicht zu TProbe zugewiesen werden"},
      {"unknown source", [&] { tracked.Assign(&probe); }, u"TProbe kann nicht zu TTracked zugewiesen werden"},
      {"source knows other targets", [&] { tracked.Assign(&teacher); },
       u"TTeacher kann nicht zu TTracked zugewiesen werden"},
      {"to itself", [&] { probe.Assign(&probe); }, u"TProbe kann nicht zu TProbe zugewiesen werden"},
      {"null target", [&] { probe.AssignTo(nullptr); }, u"TProbe kann nicht zu nil zugewiesen werden"},
      {"unknown target", [&] { probe.AssignTo(&tracked); }, u"TProbe kann nicht zu TTracked zugewiesen werden"},
  };
  // Each call must raise EConvertError with the exact text naming source and target, with nil for
  // a null side.
  for (const Case& c : cases) EXPECT_EQ(testing::MessageOf<platform::EConvertError>(c.call), c.message) << c.what;
  // No case reaches TTeacher's copy into TProbe, so the flag stays unset.
  EXPECT_FALSE(probe.taught);
}

TEST(Persistent, LifetimeMonitorSeesTheObjectGo) {
  auto* tracked = new TTracked;
  // The monitor is made on the first request and kept by the object; later calls return the same
  // one.
  TInterfacePtr<InxLifetimeMonitorRef> first = tracked->GetLifetimeMonitor();
  TInterfacePtr<InxLifetimeMonitorRef> second = tracked->GetLifetimeMonitor();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Get(), second.Get());  // made once
  EXPECT_TRUE(first->IsAlive());
  delete tracked;
  // The counted pointers keep both monitors alive past the object, and after the delete they
  // report it gone.
  EXPECT_FALSE(first->IsAlive());
  EXPECT_FALSE(second->IsAlive());
  // An object never asked for a monitor goes without one.
  delete new TTracked;
}

TEST(Persistent, RacingFirstRequestsShareOneMonitor) {
  for (int round = 0; round < 50; ++round) {
    auto* tracked = new TTracked;
    std::vector<TInterfacePtr<InxLifetimeMonitorRef>> got(4);
    std::vector<std::thread> threads;
    // Four threads ask at once for the first monitor of a new object; 50 rounds give the race many
    // chances.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = tracked->GetLifetimeMonitor(); });
    for (std::thread& t : threads) t.join();
    // All four must hold the very same monitor, so only one was created.
    for (int t = 1; t < 4; ++t) EXPECT_EQ(got[t].Get(), got[0].Get());
    delete tracked;
    EXPECT_FALSE(got[0]->IsAlive());
  }
}

}  // namespace
}  // namespace revurov
