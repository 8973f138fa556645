/*
 * Checks the reference counting of interfaced objects: an object made by nxCreate starts at count
 * 0, and AddRef, Release and Free move it, while probe subclasses record destructions and DoFree
 * calls in two file-level counters that each test zeroes. Further tests cover a reference taken
 * inside a constructor or a destructor, nxFreeAndNil from one and from two threads, concurrent
 * Release, aggregation where an inner object's interfaces count against its host, and the paired
 * lifetime monitor interfaces.
 */
#include "lowlevel/objects/interfaced_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/rtl_exception.h"

namespace revurov {

using platform::IInterface;
using platform::TGUID;
using platform::TInterfacePtr;
namespace {

using platform::E_NOINTERFACE;
using platform::EInvalidPointer;
using platform::S_OK;
using platform::Supports;

// Raised by the probe destructors and DoFree overrides; RefCounts::SetUp zeroes both, and the
// table test calls SetUp again for each row so every row starts from zero.
int destroyed = 0;
int doFreeCalls = 0;

class TInterfacedProbe : public TnxInterfacedObject {
public:
  explicit TInterfacedProbe(bool aKeepAlive) : TnxInterfacedObject(aKeepAlive) {}

protected:
  ~TInterfacedProbe() override { ++destroyed; }
  // Only counts calls: the table expects one call per Free on a keep-alive object and none for
  // objects built without keep-alive.
  void DoFree() override { ++doFreeCalls; }
};

class RefCounts : public ::testing::Test {
protected:
  void SetUp() override { destroyed = doFreeCalls = 0; }
};

// One step per character: A AddRef, R Release, F Free. After each step the
// count (or 'x' once destroyed) is checked.
TEST_F(RefCounts, ReferenceCountTable) {
  // Example row {true, "ARF", "10x", 1}: A gives count 1, R gives 0 but keep-alive keeps the
  // object, F destroys it, and DoFree ran once.
  const struct {
    bool keepAlive;
    const char* steps;
    const char* counts;  // count after each step, x: destroyed
    int doFree;
  } rows[] = {
      {false, "AR", "1x", 0},         // the last Release destroys
      {true, "ARF", "10x", 1},        // keep-alive survives 0, Free ends it
      {false, "AAFRR", "1221x", 0},   // Free leaves it to the last reference
      {true, "AAFRR", "1221x", 1},    // keep-alive cleared by Free
      {false, "F", "x", 0},           // nobody holds it: Free destroys
      {true, "F", "x", 1},
      {true, "AARRAR", "121010", 0},  // keep-alive passes 0 again and again
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.steps);
    SetUp();
    TInterfacedProbe* p = nxCreate<TInterfacedProbe>(row.keepAlive);
    EXPECT_EQ(p->RefCount(), 0);
    // steps and counts have equal length; a count is one digit read as counts[i] - '0', so no row
    // can expect more than 9.
    for (size_t i = 0; row.steps[i]; ++i) {
      switch (row.steps[i]) {
        case 'A': p->AddRef(); break;
        case 'R': p->Release(); break;
        case 'F': p->Free(); break;
      }
      if (row.counts[i] == 'x') {
        EXPECT_EQ(destroyed, 1) << "step " << i;
      } else {
        ASSERT_EQ(destroyed, 0) << "step " << i;
        EXPECT_EQ(p->RefCount(), row.counts[i] - '0') << "step " << i;
      }
    }
    EXPECT_EQ(doFreeCalls, row.doFree);
    // Rows that end alive, such as the last keep-alive row resting at 0, are freed here so every
    // row ends with exactly one destruction.
    if (!destroyed) p->Free();
    EXPECT_EQ(destroyed, 1);
  }
}

class TSelfReferencing : public TnxInterfacedObject {
public:
  TSelfReferencing() {
    // The temporary pointer adds a reference and drops it at the end of the constructor; the test
    // expects 2 here and no destruction when it drops, and count 0 once nxCreate returns.
    TInterfacePtr<IInterface> self(static_cast<IInterface*>(this));
    countInside = RefCount();
  }
  int32_t countInside = 0;

protected:
  ~TSelfReferencing() override { ++destroyed; }
};

TEST_F(RefCounts, ReferenceTakenInTheConstructorDoesNotDestroy) {
  auto* p = nxCreate<TSelfReferencing>();
  EXPECT_EQ(p->countInside, 2);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(p->RefCount(), 0);
  IInterface& entry = *p;
  TInterfacePtr<IInterface> hold(&entry);
  EXPECT_EQ(p->RefCount(), 1);
  hold.Reset();
  EXPECT_EQ(destroyed, 1);
}

// Its destructor takes and drops a reference: the count passes 0 again.
class TResurrecting : public TnxInterfacedObject {
protected:
  ~TResurrecting() override {
    // The count goes from 0 to 1 and back to 0 while the object is already being destroyed; the
    // test requires the destructor to run only once.
    AddRef();
    Release();
    ++destroyed;
  }
};

TEST_F(RefCounts, DestructionHappensOnceWhenTheCountPassesZeroAgain) {
  auto* p = nxCreate<TResurrecting>();
  p->AddRef();
  p->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefCounts, FreeAndNilRefusesAnObjectWithReferences) {
  TInterfacedProbe* p = nxCreate<TInterfacedProbe>(true);
  IInterface& entry = *p;
  TInterfacePtr<IInterface> hold(&entry);
  TInterfacedProbe* var = p;
  // A held reference makes nxFreeAndNil throw, yet the variable is already set to nullptr and the
  // object is not destroyed.
  EXPECT_THROW(nxFreeAndNil(var), EInvalidPointer);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(destroyed, 0);
  hold.Reset();  // keep-alive: still there
  EXPECT_EQ(destroyed, 0);
  var = p;
  nxFreeAndNil(var);
  EXPECT_EQ(destroyed, 1);
  // var is nullptr after the call above, so this call must do nothing.
  nxFreeAndNil(var);  // nil: nothing
}

// Four threads drop the last four references at once; only the Release that reaches zero may
// destroy, so 50 rounds give exactly 50 destructions.
TEST_F(RefCounts, ConcurrentReleasesDestroyOnce) {
  for (int round = 0; round < 50; ++round) {
    TInterfacedProbe* p = nxCreate<TInterfacedProbe>(false);
    for (int i = 0; i < 4; ++i) p->AddRef();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([p] { p->Release(); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(destroyed, 50);
}

// IInterface is a virtual base, so a class deriving from several of these interfaces holds a
// single IInterface subobject.
class InxFoo : public virtual IInterface {
public:
  static constexpr TGUID IID = platform::nxGuid("{0E1D2C3B-4A59-4687-A5B4-C3D2E1F00112}");
  virtual int Foo() noexcept = 0;
};
class InxHostOnly : public virtual IInterface {
public:
  static constexpr TGUID IID = platform::nxGuid("{0E1D2C3B-4A59-4687-A5B4-C3D2E1F00113}");
};

class TAggregated : public TnxAggregatableObject, public InxFoo {
public:
  using TnxAggregatableObject::TnxAggregatableObject;
  int Foo() noexcept override { return 42; }
  using TnxAggregatableObject::QueryInterface;
  using TnxAggregatableObject::AddRef;
  using TnxAggregatableObject::Release;

protected:
  ~TAggregated() override { ++destroyed; }
  // InxFoo is offered first; any other IID falls through to the base lookup.
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    return nxOfferInterface<InxFoo>(this, iid, obj) || TnxAggregatableObject::GetInterface(iid, obj);
  }
};

// Owns the aggregated object through its inner entry and answers for its
// interface.
class THost : public TnxInterfacedObject, public InxHostOnly {
public:
  // The aggregated object gets the host as its controlling interface, and the host keeps only its
  // inner entry; the destructor resets that entry so the aggregated object goes with its host.
  THost() { inner = nxCreate<TAggregated>(static_cast<IInterface*>(this))->InnerInterface(); }
  ~THost() override { inner.Reset(); }
  TInterfacePtr<IInterface> inner;

protected:
  bool GetInterface(const TGUID& iid, void** obj) noexcept override {
    // InxFoo is forwarded to the inner entry, which yields the aggregated object's InxFoo; the
    // test shows the reference it adds lands on the host.
    if (iid == InxFoo::IID) return inner->QueryInterface(iid, obj) == S_OK;
    return nxOfferInterface<InxHostOnly>(this, iid, obj) || TnxInterfacedObject::GetInterface(iid, obj);
  }
};

TEST_F(RefCounts, AggregatedInterfacesCountTheHost) {
  THost* host = nxCreate<THost>();
  IInterface& hostEntry = *host;  // a reference: no null test in the conversion
  TInterfacePtr<IInterface> holdHost(&hostEntry);
  ASSERT_EQ(host->RefCount(), 1);
  TInterfacePtr<InxFoo> foo = Supports<InxFoo>(holdHost);
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->Foo(), 42);
  EXPECT_EQ(host->RefCount(), 2);  // the reference went to the host
  // Through the aggregated interface the host's other interfaces are found.
  EXPECT_TRUE(Supports<InxHostOnly>(foo));
  EXPECT_EQ(host->RefCount(), 2);
  auto* aggregated = static_cast<TAggregated*>(foo.Get());
  EXPECT_EQ(aggregated->RefCount(), 1);  // only the host's inner reference
  EXPECT_EQ(aggregated->Host().Get(), &hostEntry);
  // The inner entry answers IInterface with itself and counts the object.
  void* p = nullptr;
  // Querying IInterface on the inner entry adds a reference on the aggregated object itself, which
  // the explicit Release below removes before the holders are reset.
  ASSERT_EQ(host->inner->QueryInterface(IInterface::IID, &p), S_OK);
  EXPECT_EQ(p, host->inner.Get());
  EXPECT_EQ(aggregated->RefCount(), 2);
  host->inner->Release();
  foo.Reset();
  holdHost.Reset();
  EXPECT_EQ(destroyed, 1);  // the aggregated object, with its host
}

TEST_F(RefCounts, AggregatableWithoutHostCountsItself) {
  auto* a = nxCreate<TAggregated>(nullptr);
  TInterfacePtr<InxFoo> foo(a);
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_FALSE(a->Host());
  // p starts non-null so the test can see a failed query clear it.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(foo->QueryInterface(InxHostOnly::IID, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  foo.Reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(RefCounts, LifetimeMonitorTellsWhetherTheObjectLives) {
  // The object side and the monitor side come from one creation; holding only the monitor side
  // does not keep the object alive, and IsAlive turns false after the object side's last reference
  // or after Dead.
  TInterfacePtr<InxLifetimeMonitorObject> object = nxCreateLifetimeMonitor();
  TInterfacePtr<InxLifetimeMonitorRef> weak = Supports<InxLifetimeMonitorRef>(object);
  ASSERT_TRUE(weak);
  EXPECT_TRUE(weak->IsAlive());
  {
    TInterfacePtr<InxLifetimeMonitorObject> second = Supports<InxLifetimeMonitorObject>(weak);
    EXPECT_TRUE(weak->IsAlive());
  }
  EXPECT_TRUE(weak->IsAlive());
  object.Reset();  // the last reference of the object's side
  EXPECT_FALSE(weak->IsAlive());

  object = nxCreateLifetimeMonitor();
  weak = Supports<InxLifetimeMonitorRef>(object);
  // Dead marks the object dead while object still holds its reference.
  object->Dead();
  EXPECT_FALSE(weak->IsAlive());
}

class TCounted : public TnxObject {
public:
  ~TCounted() override { ++destroyed; }
};

// Both threads spin on go and then call nxFreeAndNil on the same variable; each round must destroy
// once and leave var null.
TEST_F(RefCounts, FreeAndNilFromTwoThreadsDestroysOnce) {
  for (int round = 0; round < 100; ++round) {
    TCounted* var = new TCounted;
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go) {
      }
      nxFreeAndNil(var);
    });
    std::thread b([&] {
      while (!go) {
      }
      nxFreeAndNil(var);
    });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(var, nullptr);
  }
  EXPECT_EQ(destroyed, 100);
}

}  // namespace
}  // namespace revurov
