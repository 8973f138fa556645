/*
 * Tests class registries. Each family root names one registry that every class in the family uses.
 * Classes register under their own name and under aliases, lookups ignore case, and the registry
 * is created on the first registration and freed on the last removal. Lookups are remembered per
 * thread, so tests check that every change, including one made on another thread, shows in the
 * next lookup. RegistryTest's TearDown removes every class and requires both registries to be
 * gone, so each test starts empty. Further tests cover the engine and descriptor bases, the error
 * texts for unknown names, and lookups running beside registration.
 */
#include "lowlevel/objects/registerable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lowlevel/streams/exception_data.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

using platform::IInterface;
using platform::TInterfacePtr;
namespace {

// A family with a class-level factory of its own.
constinit TnxClassRegistry gTestEngines;  // ready before any start-up code

class TTestEngine;
// Family record with a class-level factory; a record found in the registry can be taken as this
// type and its factory called.
struct TTestEngineClass : TnxRegisterableClass {
  TTestEngine* (*CreateInstance)() = nullptr;
};

// Family root naming gTestEngines as the registry for itself and all its descendants.
class TTestEngine : public TnxBaseRegisterableEngine {
  REVUROV_REGISTERABLE_FAMILY(TTestEngine, TnxBaseRegisterableEngine, TTestEngineClass,
                              &gTestEngines, nullptr)
};

// Record whose factory creates a TAlphaEngine.
class TAlphaEngine : public TTestEngine {
  REVUROV_REGISTERABLE_RECORD(TAlphaEngine, TTestEngine, TTestEngineClass,
                              []() -> TTestEngine* { return new TAlphaEngine; })
};

class TBetaEngine : public TTestEngine {
  REVUROV_REGISTERABLE_RECORD(TBetaEngine, TTestEngine, TTestEngineClass,
                              []() -> TTestEngine* { return new TBetaEngine; })
};

// A second family with the plain record, to show that families are apart.
constinit TnxClassRegistry gTestDescriptors;

// Second family root, with the plain record and a registry of its own.
class TTestDescriptor : public TnxBaseRegisterableDescriptor {
  REVUROV_REGISTERABLE_CLASS_FAMILY(TTestDescriptor, TnxBaseRegisterableDescriptor,
                                    &gTestDescriptors)
};
class TAlphaDescriptor : public TTestDescriptor {
  REVUROV_REGISTERABLE_CLASS(TAlphaDescriptor, TTestDescriptor)
};

// A class outside every family.
class TLooseEngine : public TnxBaseRegisterableEngine {
  REVUROV_REGISTERABLE_CLASS(TLooseEngine, TnxBaseRegisterableEngine)
};

class RegistryTest : public ::testing::Test {
protected:
  // Removing every class leaves no entries, which frees the registry; both must then be unassigned
  // so the next test starts fresh. Unregistering a class that has nothing registered has no
  // effect.
  void TearDown() override {
    TAlphaEngine::ClassInfo().Unregister();
    TBetaEngine::ClassInfo().Unregister();
    TTestEngine::ClassInfo().Unregister();
    TAlphaDescriptor::ClassInfo().Unregister();
    EXPECT_FALSE(gTestEngines.Assigned());
    EXPECT_FALSE(gTestDescriptors.Assigned());
  }
};

TEST_F(RegistryTest, EveryClassOfAFamilyAnswersTheRootsRegistry) {
  EXPECT_EQ(TTestEngine::ClassInfo().GetList(), &gTestEngines);
  EXPECT_EQ(TAlphaEngine::ClassInfo().GetList(), &gTestEngines);
  EXPECT_EQ(TAlphaDescriptor::ClassInfo().GetList(), &gTestDescriptors);
  // The base class and a class outside every family have no registry.
  EXPECT_EQ(TnxBaseRegisterableEngine::ClassInfo().GetList(), nullptr);
  EXPECT_EQ(TLooseEngine::ClassInfo().GetList(), nullptr);
  TAlphaEngine engine;
  const TnxBaseRegisterableEngine& base = engine;
  // Through a base reference, ClassName and ClassType still give the actual class.
  EXPECT_EQ(base.ClassName(), u"TAlphaEngine");
  EXPECT_TRUE(base.ClassType().InheritsFrom(TTestEngine::ClassInfo()));
  EXPECT_FALSE(base.ClassType().InheritsFrom(TTestDescriptor::ClassInfo()));
}

TEST_F(RegistryTest, FindsARegisteredClassUnderAnyCaseOfItsName) {
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"TAlphaEngine"), nullptr);  // no registry yet
  TAlphaEngine::ClassInfo().Register();
  TBetaEngine::ClassInfo().Register();
  // Every case variant of the name finds the same record.
  for (std::u16string_view name : {u"TAlphaEngine", u"talphaengine", u"TALPHAENGINE", u"tAlPhAeNgInE"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name));
    EXPECT_EQ(TTestEngine::ClassInfo().FindClass(name), &TAlphaEngine::ClassInfo());
    // Any class of the family looks in the same registry.
    EXPECT_EQ(TnxBaseRegisterableEngine::FindEngineClass(TBetaEngine::ClassInfo(), name),
              &TAlphaEngine::ClassInfo());
  }
  // Only the full name, in any case, matches: a prefix, a longer name and the empty name find
  // nothing.
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"TAlphaEngin"), nullptr);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"TAlphaEngineX"), nullptr);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u""), nullptr);
  // Another family does not see these.
  EXPECT_EQ(TTestDescriptor::ClassInfo().FindClass(u"TAlphaEngine"), nullptr);
  // A class outside every family finds nothing and cannot register.
  EXPECT_EQ(TLooseEngine::ClassInfo().FindClass(u"TAlphaEngine"), nullptr);
  EXPECT_THROW(TLooseEngine::ClassInfo().Register(), EnxBaseRegisterableEngineException);
}

TEST_F(RegistryTest, TheFamilysRecordCarriesItsClassLevelOperations) {
  TBetaEngine::ClassInfo().Register();
  // nxFindClassAs looks the name up, ignoring case, and returns the family record type, so its
  // factory can be called.
  const TTestEngineClass* found = nxFindClassAs<TTestEngineClass>(TTestEngine::ClassInfo(), u"tbetaengine");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->CreateInstance, nullptr);
  TTestEngine* engine = found->CreateInstance();
  EXPECT_EQ(engine->ClassName(), u"TBetaEngine");
  // The object's ClassType is the very record that created it.
  EXPECT_EQ(&engine->ClassType(), found);
  delete engine;
}

TEST_F(RegistryTest, RefusesANameTakenInAnyCase) {
  TAlphaEngine::ClassInfo().Register();
  // A name already in the registry, in any case, is refused with EStringListError, even for the
  // class that holds it.
  EXPECT_THROW(TBetaEngine::ClassInfo().Register(u"TALPHAENGINE"), platform::EStringListError);
  EXPECT_THROW(TAlphaEngine::ClassInfo().Register(), platform::EStringListError);
  try {
    TBetaEngine::ClassInfo().Register(u"talphaengine");
    FAIL();
  } catch (const platform::EStringListError& e) {
    // The message is the standard duplicate-string text.
    EXPECT_EQ(e.Message(), platform::SDuplicateString);
  }
  // Failed registrations add nothing: there is still one entry.
  EXPECT_EQ(gTestEngines.Count(), 1);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"TAlphaEngine"), &TAlphaEngine::ClassInfo());
}

TEST_F(RegistryTest, AliasesAreListedOnlyOnRequestAndLeaveWithTheirClass) {
  TAlphaEngine::ClassInfo().Register();
  // Register with a name adds an alias; without a name it adds the class's own name.
  TAlphaEngine::ClassInfo().Register(u"Alpha");
  TAlphaEngine::ClassInfo().Register(u"ZAlpha");
  TBetaEngine::ClassInfo().Register(u"talphaENGINEtwo");  // alias only
  // The class's own name in another case counts as its main entry, while talphaENGINEtwo is only
  // an alias.
  TBetaEngine::ClassInfo().Register(u"TBETAENGINE");       // main entry in another case

  // The stale entry shows that the list is replaced, not appended to.
  std::vector<TnxRegisteredClassEntry> list{{u"stale", nullptr}};
  // With aliases there are five entries, ordered ignoring case: alpha < talphaengine <
  // talphaenginetwo < tbetaengine < zalpha. A name comes before the longer name it is a prefix of.
  TnxBaseRegisterableEngine::GetRegisteredEngines(TTestEngine::ClassInfo(), list, true);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].Name, u"Alpha");  // name order without case
  EXPECT_EQ(list[1].Name, u"TAlphaEngine");
  EXPECT_EQ(list[2].Name, u"talphaENGINEtwo");
  EXPECT_EQ(list[3].Name, u"TBETAENGINE");
  EXPECT_EQ(list[4].Name, u"ZAlpha");
  EXPECT_EQ(list[2].Class, &TBetaEngine::ClassInfo());

  // Without aliases only main entries are listed, one per class.
  TnxBaseRegisterableEngine::GetRegisteredEngines(TTestEngine::ClassInfo(), list, false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, u"TAlphaEngine");
  EXPECT_EQ(list[0].Class, &TAlphaEngine::ClassInfo());
  EXPECT_EQ(list[1].Name, u"TBETAENGINE");
  EXPECT_EQ(list[1].Class, &TBetaEngine::ClassInfo());

  // Unregistering a class removes all its names, aliases included, and leaves the other class's
  // two entries.
  TAlphaEngine::ClassInfo().Unregister();
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Alpha"), nullptr);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"ZAlpha"), nullptr);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"TAlphaEngineTwo"), &TBetaEngine::ClassInfo());
  EXPECT_EQ(gTestEngines.Count(), 2);
}

// Lookups are remembered per thread: every change of a registry must show
// in the next lookup of a name found (or missed) before, on this thread and
// on others.
TEST_F(RegistryTest, ALookupRepeatedAfterAChangeSeesTheChange) {
  // A remembered miss must not hide the registration that follows.
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), nullptr);
  TAlphaEngine::ClassInfo().Register(u"Shared");
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), &TAlphaEngine::ClassInfo());
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), &TAlphaEngine::ClassInfo());

  // The removal must also drop the remembered hit for this name.
  TAlphaEngine::ClassInfo().Unregister();
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), nullptr);
  TBetaEngine::ClassInfo().Register(u"Shared");
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), &TBetaEngine::ClassInfo());

  // A change made on another thread.
  std::thread([] { TBetaEngine::ClassInfo().Unregister(); }).join();
  // The removal done on the other thread must show on this one too.
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), nullptr);

  // The same name in another family's registry is another lookup.
  TAlphaDescriptor::ClassInfo().Register(u"Shared");
  TAlphaEngine::ClassInfo().Register(u"Shared");
  // The same name in two registries: each family finds its own class.
  EXPECT_EQ(TTestDescriptor::ClassInfo().FindClass(u"Shared"), &TAlphaDescriptor::ClassInfo());
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"Shared"), &TAlphaEngine::ClassInfo());

  // Names too long to remember are still found.
  const std::u16string longName(200, u'L');
  // A 200-character name is found and removed like any other.
  TBetaEngine::ClassInfo().Register(longName);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(longName), &TBetaEngine::ClassInfo());
  TBetaEngine::ClassInfo().Unregister();
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(longName), nullptr);
}

TEST_F(RegistryTest, TheLastUnregisterFreesTheRegistryAndANewRegisterStartsAFreshOne) {
  TAlphaEngine::ClassInfo().Register();
  TBetaEngine::ClassInfo().Register();
  TAlphaEngine::ClassInfo().Unregister();
  // The registry stays while one entry is left and is freed with the last one.
  EXPECT_TRUE(gTestEngines.Assigned());
  TBetaEngine::ClassInfo().Unregister();
  EXPECT_FALSE(gTestEngines.Assigned());
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"TBetaEngine"), nullptr);
  std::vector<TnxRegisteredClassEntry> list{{u"stale", nullptr}};
  TnxBaseRegisterableEngine::GetRegisteredEngines(TTestEngine::ClassInfo(), list, true);
  // Lookups and listings on a freed registry give nothing, and the stale entry is cleared.
  EXPECT_TRUE(list.empty());
  TBetaEngine::ClassInfo().Unregister();  // nothing left: no effect

  TBetaEngine::ClassInfo().Register();
  // A new registration builds a fresh registry holding only this entry.
  EXPECT_EQ(gTestEngines.Count(), 1);
  EXPECT_EQ(TTestEngine::ClassInfo().FindClass(u"tbetaengine"), &TBetaEngine::ClassInfo());
}

// Engines and descriptors are persistent objects named by their class record.
TEST(RegisterableBases, EnginesArePersistentObjectsNamedByTheirRecord) {
  TAlphaEngine alpha;
  TBetaEngine beta;
  // Engines do not count references and offer no lifetime monitor.
  IInterface* unknown = static_cast<IInterface*>(&alpha);
  EXPECT_EQ(unknown->AddRef(), -1);
  EXPECT_EQ(unknown->Release(), -1);
  EXPECT_EQ(TnxPersistent::FromInterface(unknown), static_cast<TnxPersistent*>(&alpha));
  // out is preset so the failed query is seen to clear it.
  void* out = &alpha;
  EXPECT_EQ(unknown->QueryInterface(InxLifetimeMonitorRef::IID, &out), platform::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // Through the base, the class is the registered name.
  const TnxPersistent& asPersistent = alpha;
  EXPECT_EQ(asPersistent.ClassName(), u"TAlphaEngine");
  TnxExceptionDataRef data = nxCreateExceptionDataContainer(u"ExceptionData");
  alpha.GetExceptionData(*data, false);
  ASSERT_EQ(data->Count(), 2);
  EXPECT_EQ(data->Values(1)->AsString(), u"TAlphaEngine");
  // The stored message names the operation and the registered class name.
  EXPECT_EQ(alpha.NotSupported(u"Compress"), nxeCapabilityNotSupported);
  EnxBaseException e(static_cast<int64_t>(nxeCapabilityNotSupported));
  EXPECT_EQ(e.Message(), u"RevurOV: Compress not supported by TAlphaEngine [$3001/12289]");

  // An engine copies nothing unless a class says how.
  try {
    // Engines have no copy logic of their own, so Assign between two engine classes raises.
    alpha.Assign(&beta);
    FAIL();
  } catch (const platform::EConvertError& error) {
    EXPECT_EQ(error.Message(), u"TBetaEngine kann nicht zu TAlphaEngine zugewiesen werden");
  }
}

TEST(RegisterableBases, DescriptorsAreLifetimeTracked) {
  auto* descriptor = new TAlphaDescriptor;
  EXPECT_EQ(static_cast<const TnxPersistent*>(descriptor)->ClassName(), u"TAlphaDescriptor");
  TnxExceptionDataRef data = nxCreateExceptionDataContainer(u"ExceptionData");
  descriptor->GetExceptionData(*data, false);
  ASSERT_EQ(data->Count(), 2);
  EXPECT_EQ(data->Values(1)->AsString(), u"TAlphaDescriptor");
  EXPECT_EQ(TnxPersistent::FromInterface(static_cast<IInterface*>(descriptor)),
            static_cast<TnxPersistent*>(descriptor));

  // Descriptors carry a lifetime monitor, made once and returned again on the next request.
  TInterfacePtr<InxLifetimeMonitorRef> watch = descriptor->GetLifetimeMonitor();
  ASSERT_TRUE(watch);
  EXPECT_EQ(descriptor->GetLifetimeMonitor().Get(), watch.Get());
  EXPECT_TRUE(watch->IsAlive());
  TnxBaseRegisterableDescriptor* asBase = descriptor;
  delete asBase;  // through the family base: the monitor is told
  EXPECT_FALSE(watch->IsAlive());
}

TEST(RegistryErrors, UnknownNamesRaiseTheConventionsCodesAndTexts) {
  try {
    // Both helpers raise with fixed codes and with texts that name the kind and the missing class.
    nxRaiseUnknownEngine(u"Filter", u"TnxNoSuchEngine");
    FAIL();
  } catch (const EnxBaseRegisterableEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503u);
    EXPECT_NE(e.Message().find(u"Unknown Filter engine: \"TnxNoSuchEngine\""), std::u16string::npos);
  }
  try {
    nxRaiseClassNotSupported(u"FieldDescriptor", u"TnxNoSuchDescriptor");
    FAIL();
  } catch (const EnxBaseRegisterableDescriptorException& e) {
    EXPECT_EQ(e.ErrorCode(), 15499u);
    EXPECT_NE(e.Message().find(u"FieldDescriptor class is not supported: TnxNoSuchDescriptor"),
              std::u16string::npos);
  }
}

TEST(RegistryErrors, DescriptorNamesMapToEngineNamesIgnoringCase) {
  struct Case {
    std::u16string_view in, out;
  } cases[] = {
      {u"TnxMinMaxValidationDescriptor", u"TnxMinMaxValidationEngine"},
      {u"TnxFieldValidationsDescriptor", u"TnxFieldValidationsEngine"},
      {u"TnxDESCRIPTORxdescriptor", u"TnxEnginexEngine"},
      {u"TnxDescripto", u"TnxDescripto"},
      {u"", u""},
  };
  // Every occurrence of Descriptor, in any case, becomes Engine, so TnxDESCRIPTORxdescriptor
  // becomes TnxEnginexEngine; a cut-off word and the empty name stay as they are.
  for (const Case& c : cases) EXPECT_EQ(nxEngineNameForDescriptor(c.in), c.out);
}

// Not a RegistryTest, so it unregisters its class itself and checks that the registry is freed.
TEST(RegistryThreads, LookupsRunBesideRegistration) {
  TAlphaEngine::ClassInfo().Register();
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (TTestEngine::ClassInfo().FindClass(u"talphaengine") != &TAlphaEngine::ClassInfo()) ++misses;
        TTestEngine::ClassInfo().FindClass(u"TBetaEngine");
      }
    });
  // 500 rounds of adding and removing TBetaEngine change the registry under the readers; these
  // changes must never make TAlphaEngine go missing.
  for (int i = 0; i < 500; ++i) {
    TBetaEngine::ClassInfo().Register();
    TBetaEngine::ClassInfo().Unregister();
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Any lookup that did not return TAlphaEngine's record was counted as a miss.
  EXPECT_EQ(misses.load(), 0);
  TAlphaEngine::ClassInfo().Unregister();
  EXPECT_FALSE(gTestEngines.Assigned());
}

}  // namespace
}  // namespace revurov
