/*
 * Tests for the server engine: how it writes and reads its settings in the tagged stream, how it
 * saves and loads configuration keys, how it sizes its cache and temporary store, and what happens
 * when it starts and stops. They also cover opening and refusing sessions, handing out the alias
 * handler and registry instances, statistics, and links to components freed elsewhere. Each
 * fixture test works on the ServerFixture's engine and its helpers Start, Open, Written, ReadAll
 * and LastMessage. The default journal engine class is process-wide, so tests set it around each
 * save and clear it before a load to show what the load restored.
 */
#include "server/server_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/deadline_hooks.h"
#include "lowlevel/components/component_exceptions.h"
#include "lowlevel/components/component_info.h"
#include "lowlevel/errors/exceptions.h"
#include "lowlevel/objects/interfaced_object.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/string_list.h"
#include "platform/rtl/text.h"
#include "server/alias_handler.h"
#include "server/server_session.h"
#include "storage/cache/buffer_manager.h"
#include "storage/journal/journal_classes.h"
#include "support/exception_message.h"
#include "support/server_fixture.h"
#include "support/tagged_bytes.h"
#include "support/temp_dir.h"
#include "transport/registry_hook.h"
#include "transport/support/map_configuration.h"

namespace revurov::testing {
namespace {

using platform::TnxVariant;

// Turns one option enum value into its mask bit, so tests can OR several options into the value
// that Options() returns.
constexpr TnxServerEngineOptions Opt(TnxServerEngineOption aOption) { return nxServerEngineOption(aOption); }

// Writes a short string as the vaString tag, then one length byte, then the raw bytes; the length
// must fit in a byte, so texts stay under 256 bytes.
void AppendString(TaggedBytes& aBytes, std::string_view aText) {
  aBytes.push_back(vaString);
  aBytes.push_back(static_cast<uint8_t>(aText.size()));
  aBytes.insert(aBytes.end(), aText.begin(), aText.end());
}

// Builds the expected stream images by hand, so the engine's writer and reader are checked against
// fixed bytes rather than against each other.
class ServerEngineSettings : public ServerFixture {
protected:
  // What the engine's ancestors write before its own part.
  TaggedBytes AncestorPart() {
    // A plain state component with the same name writes exactly the prefix that the engine's
    // ancestor classes write, so only the engine's own bytes need spelling out.
    ComponentPtr<TnxStateComponent> plain{new TnxStateComponent(nullptr)};
    plain->SetName(u"Srv");
    return Written([&](TnxWriter& w) { plain->SaveSettingsToStream(w); });
  }
  // The engine's own part with the server name "Alpha", MaxRAM 512, the
  // temporary store of -1 MB in "/t".
  TaggedBytes OwnPart(int8_t aVersion, std::string_view aJournal, const std::vector<std::string_view>& aOptions) {
    // The part opens with its version as a tagged int8;
    // RefusesAnotherVersionAndAnUnknownJournalClass passes 2 here to get the refusal.
    TaggedBytes b{vaInt8, static_cast<uint8_t>(aVersion)};
    AppendString(b, "Alpha");
    // MaxRAM as vaInt16, low byte first: 0x00, 0x02 reads as 0x0200 = 512.
    b.insert(b.end(), {vaInt16, 0x00, 0x02});
    // 0xFF as a signed int8 is -1, the temporary store size that ReadsItsOwnStreamBack expects
    // after loading.
    b.insert(b.end(), {vaInt8, 0xFF});
    AppendString(b, "/t");
    // An empty journal class name is written as a vaWString tag with four zero bytes, not as a
    // vaString with length zero; the bytes must match exactly.
    if (aJournal.empty())
      b.insert(b.end(), {vaWString, 0, 0, 0, 0});
    else
      AppendString(b, aJournal);
    // The options are written as a vaList of name strings ended by vaNull; an empty vector gives
    // just the two tags.
    b.push_back(vaList);
    for (std::string_view option : aOptions) AppendString(b, option);
    b.push_back(vaNull);
    return b;
  }
  // Sets every value that OwnPart encodes, except the temporary store size, which stays at the -1
  // that OwnPart writes.
  void Configure(TnxServerEngine& aEngine) {
    aEngine.SetName(u"Srv");
    aEngine.SetServerName(u"Alpha");
    aEngine.SetMaxRAM(512);
    aEngine.SetTempStorePath(u"/t");
    aEngine.SetOptions(Opt(seoReadOnly) | Opt(seoIsSecure));
  }
  void Load(TnxServerEngine& aEngine, const TaggedBytes& aBytes) {
    ReadAll(aBytes, [&](TnxReader& r) {
      aEngine.LoadSettingsFromStream(r);
      return 0;
    });
  }
};

// This test sets no journal class, so the name written is the default in effect here,
// Tnx1xRollbackJournalEngine.
TEST_F(ServerEngineSettings, WritesTheTaggedPartAfterItsAncestors) {
  Configure(*engine);
  TaggedBytes expected = AncestorPart();
  TaggedBytes own = OwnPart(1, "Tnx1xRollbackJournalEngine", {"seoReadOnly", "seoIsSecure"});
  expected.insert(expected.end(), own.begin(), own.end());
  EXPECT_EQ(Written([&](TnxWriter& w) { engine->SaveSettingsToStream(w); }), expected);
}

TEST_F(ServerEngineSettings, ReadsItsOwnStreamBack) {
  Configure(*engine);
  // The class is set only for the save and cleared before the load, so the check of the class name
  // at the end can pass only if the load set it.
  nxSetDefaultJournalEngineClass(nxFindJournalEngineClass(u"Tnx1xCommitJournalEngine"));
  const TaggedBytes bytes = Written([&](TnxWriter& w) { engine->SaveSettingsToStream(w); });
  nxSetDefaultJournalEngineClass(nullptr);
  ComponentPtr<TnxServerEngine> other{new TnxServerEngine(nullptr)};
  Load(*other, bytes);
  EXPECT_EQ(other->GetServerName(), u"Alpha");
  EXPECT_EQ(other->MaxRAM(), 512);
  EXPECT_EQ(other->TempStoreSize(), -1);
  EXPECT_EQ(other->TempStorePath(), u"/t");
  EXPECT_EQ(other->Options(), Opt(seoReadOnly) | Opt(seoIsSecure));
  EXPECT_EQ(nxDefaultJournalEngineClassName(), u"Tnx1xCommitJournalEngine");
}

// With no default class, the save writes the empty vaWString form; loading it clears a class that
// was set in between.
TEST_F(ServerEngineSettings, AnEngineWithoutJournalClassReadsItsEmptyNameAsNone) {
  Configure(*engine);
  nxSetDefaultJournalEngineClass(nullptr);
  TaggedBytes expected = AncestorPart();
  TaggedBytes own = OwnPart(1, "", {"seoReadOnly", "seoIsSecure"});
  expected.insert(expected.end(), own.begin(), own.end());
  const TaggedBytes bytes = Written([&](TnxWriter& w) { engine->SaveSettingsToStream(w); });
  EXPECT_EQ(bytes, expected);
  nxSetDefaultJournalEngineClass(nxFindJournalEngineClass(u"Tnx1xJournalEngine"));
  Load(*engine, bytes);
  EXPECT_EQ(nxDefaultJournalEngineClass(), nullptr);
}

// Only exact option names are taken: "seoBogus" is unknown and "ReadOnly" lacks the prefix, so
// both are skipped without an error and only seoKeepSessionStats remains.
TEST_F(ServerEngineSettings, SkipsNamesThatAreNoOptions) {
  TaggedBytes bytes = AncestorPart();
  TaggedBytes own = OwnPart(1, "Tnx1xJournalEngine", {"seoBogus", "seoKeepSessionStats", "ReadOnly"});
  bytes.insert(bytes.end(), own.begin(), own.end());
  Load(*engine, bytes);
  EXPECT_EQ(engine->Options(), Opt(seoKeepSessionStats));
  EXPECT_EQ(nxDefaultJournalEngineClassName(), u"Tnx1xJournalEngine");
}

// Version 2 raises a component exception carrying code 15498, and an unknown journal class raises
// EClassNotFound rather than being skipped like an unknown option.
TEST_F(ServerEngineSettings, RefusesAnotherVersionAndAnUnknownJournalClass) {
  TaggedBytes version2 = AncestorPart();
  TaggedBytes own = OwnPart(2, "Tnx1xJournalEngine", {});
  version2.insert(version2.end(), own.begin(), own.end());
  try {
    Load(*engine, version2);
    FAIL() << "version 2 was read";
  } catch (const EnxComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), 15498u);
  }

  TaggedBytes unknown = AncestorPart();
  own = OwnPart(1, "TnxNoJournal", {"seoReadOnly"});
  unknown.insert(unknown.end(), own.begin(), own.end());
  EXPECT_THROW(Load(*engine, unknown), platform::EClassNotFound);
  // Nothing of the refused part was taken.
  EXPECT_EQ(engine->Options(), 0);
  EXPECT_EQ(engine->GetServerName(), u"");
}

// ---- configuration ----

class ServerEngineConfig : public ServerFixture {
protected:
  // An in-memory key/value map; the tests read and preset its values directly to see which keys
  // SaveConfig writes and LoadConfig reads.
  TMapConfiguration config;
};

// Keys OptionsCount 3 and Options3 are preset to show that a save over an older, longer list
// blanks the numbered keys past its new count.
TEST_F(ServerEngineConfig, RoundTripsWithTheOptionsMask) {
  engine->SetServerName(u"Alpha");
  engine->SetMaxRAM(300);
  engine->SetTempStorePath(u"/data/tmp");
  engine->SetTempStoreSize(40);
  engine->SetOptions(Opt(seoReadOnly) | Opt(seoKeepSessionStats));
  nxSetDefaultJournalEngineClass(nxFindJournalEngineClass(u"Tnx1xCommitJournalEngine"));
  config.values[u"OptionsCount"] = TnxVariant::FromInteger(3);
  config.values[u"Options3"] = TnxVariant::FromString(u"seoInMemOnly");
  engine->SaveConfig(config);

  // 257 is the mask of the two options set above, written as one integer next to the numbered
  // names.
  EXPECT_EQ(config.values[u"Options"].AsInt64(), 257);
  EXPECT_EQ(config.values[u"OptionsCount"].AsInt64(), 2);
  EXPECT_EQ(config.values[u"Options1"].AsString(), u"seoReadOnly");
  EXPECT_EQ(config.values[u"Options2"].AsString(), u"seoKeepSessionStats");
  EXPECT_EQ(config.values[u"Options3"].AsString(), u"");  // an older longer list is blanked
  // NewOptionsLogic is the marker whose absence, as the next test shows, makes LoadConfig ignore
  // the mask and read the numbered names.
  EXPECT_EQ(config.values[u"NewOptionsLogic"].AsInt64(), 1);
  EXPECT_EQ(config.values[u"JournalEngineClass"].AsString(), u"Tnx1xCommitJournalEngine");

  nxSetDefaultJournalEngineClass(nullptr);
  ComponentPtr<TnxServerEngine> other{new TnxServerEngine(nullptr)};
  other->LoadConfig(config);
  EXPECT_EQ(other->GetServerName(), u"Alpha");
  EXPECT_EQ(other->MaxRAM(), 300);
  EXPECT_EQ(other->TempStorePath(), u"/data/tmp");
  EXPECT_EQ(other->TempStoreSize(), 40);
  EXPECT_EQ(other->Options(), Opt(seoReadOnly) | Opt(seoKeepSessionStats));
  EXPECT_EQ(nxDefaultJournalEngineClassName(), u"Tnx1xCommitJournalEngine");
}

// Without NewOptionsLogic, only Options1..OptionsCount are read. An unknown name is skipped,
// Options4 lies past the count, and the result replaces the earlier seoInMemOnly.
TEST_F(ServerEngineConfig, WithoutNewOptionsLogicReadsTheNumberedKeys) {
  engine->SetOptions(Opt(seoInMemOnly));
  config.values[u"Options"] = TnxVariant::FromInteger(1);  // ignored without the new logic
  config.values[u"OptionsCount"] = TnxVariant::FromInteger(3);
  config.values[u"Options1"] = TnxVariant::FromString(u"seoVerifyTableNames");
  config.values[u"Options2"] = TnxVariant::FromString(u"seoNoSuchOption");
  config.values[u"Options3"] = TnxVariant::FromString(u"seoCloseAllWhenInactive");
  config.values[u"Options4"] = TnxVariant::FromString(u"seoIsSecure");  // beyond the count
  // Unlike the stream, an unknown journal class in the configuration throws nothing and leaves the
  // default class as it was.
  config.values[u"JournalEngineClass"] = TnxVariant::FromString(u"TnxNoJournal");
  nxSetDefaultJournalEngineClass(nxFindJournalEngineClass(u"Tnx1xJournalEngine"));
  engine->LoadConfig(config);
  EXPECT_EQ(engine->Options(), Opt(seoVerifyTableNames) | Opt(seoCloseAllWhenInactive));
  EXPECT_EQ(nxDefaultJournalEngineClassName(), u"Tnx1xJournalEngine");
}

// Checks only that each name is present, not the order or the total number of settings.
TEST_F(ServerEngineConfig, DescribesItsSettings) {
  TListedSettings settings;
  engine->GetConfigSettings(settings);
  std::vector<std::u16string> names;
  for (const auto& s : settings.items) names.push_back(s->fName);
  for (std::u16string_view name : {u"ServerName", u"MaxRam", u"TempStoreSize", u"TempStorePath",
                                   u"JournalEngineClass", u"Options", u"ActiveOptions", u"ServerEngine Version"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << std::string(name.begin(), name.end());
}

// Display-only values are looked up by name without regard to case; the ActiveOptions text is
// checked only for its opening "SecureServer, ".
TEST_F(ServerEngineConfig, ActiveOptionsAnswerInAnyCase) {
  const std::u16string upper = engine->GetDisplayOnlyValue(u"ActiveOptions");
  EXPECT_EQ(upper.substr(0, 14), u"SecureServer, ");
  EXPECT_EQ(engine->GetDisplayOnlyValue(u"activeoptions"), upper);
}

// A refused extension ("n/x" with a slash, or empty) leaves the default "nx1". Once the engine is
// started, changing the server name or the options throws.
TEST_F(ServerEngineConfig, SettersNeedAnInactiveEngineAndAnIdentifierExtension) {
  EXPECT_THROW(engine->SetTableExtension(u"n/x"), EnxComponentException);
  EXPECT_THROW(engine->SetTableExtension(u""), EnxComponentException);
  EXPECT_EQ(engine->TableExtension(), u"nx1");
  engine->SetTableExtension(u"dat");
  EXPECT_EQ(engine->TableExtension(), u"dat");
  Start();
  EXPECT_THROW(engine->SetServerName(u"x"), EnxServerEngineException);
  EXPECT_THROW(engine->SetOptions(0), EnxServerEngineException);
}

// ---- cache and temporary store ----

TEST(ServerEngineSizes, CacheFollowsTheMachinesMemory) {
  // Expected cache for a machine's total memory: half at 2048 and 4096 MB, three quarters at 8192
  // (6144), and 13108 at 16384, which is 16384 × 0.8 = 13107.2 rounded up; a total of 0 still
  // gives 1 MB.
  struct Case {
    int64_t totalMB;
    int32_t cacheMB;
  } cases[] = {{2048, 1024}, {4096, 2048}, {8192, 6144}, {16384, 13108}, {0, 1}};
  for (const Case& c : cases) EXPECT_EQ(nxDefaultCacheSize(c.totalMB), c.cacheMB) << c.totalMB;
}

// Each case makes one bound the smallest: ten caches (100 → 1000), a third of the free space (300
// MB → 100), or a third of the largest file ((4096 MB − 1 byte) / 3 → 1365). Unknown free space,
// or a largest file of 0, gives no store at all.
TEST(ServerEngineSizes, TemporaryStoreIsTheLeastOfItsThreeBounds) {
  constexpr uint64_t MB = 1048576;
  struct Case {
    const char* name;
    int32_t cache;
    bool freeKnown;
    uint64_t free;
    int64_t maxFile;
    int32_t store;
  } cases[] = {
      {"free space unknown", 2048, false, 1000000 * MB, INT64_MAX, 0},
      {"ten caches", 100, true, 1000000 * MB, INT64_MAX, 1000},
      {"a third of the free space", 2048, true, 300 * MB, INT64_MAX, 100},
      {"a third of the largest file", 2048, true, 1000000 * MB, 4096 * int64_t(MB) - 1, 1365},
      {"unknown file system", 2048, true, 1000000 * MB, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nxDefaultTempStoreSize(c.cache, c.freeKnown, c.free, c.maxFile), c.store) << c.name;
}

class ServerEngineInitialize : public ServerFixture {};

// With 8192 MB total, the cache comes out at 6144, as in the size table; 30 MB of free space gives
// a store of 30 / 3 = 10. The path's surrounding spaces are trimmed, and the buffer manager exists
// only while the engine is active.
TEST_F(ServerEngineInitialize, ComputesSizesFromTheReadings) {
  TempDir dir;
  TnxServerEngineReadings readings = FixedReadings(8192);
  readings.DiskFree = [](std::u16string_view, uint64_t& aBytes) {
    aBytes = uint64_t{30} * 1048576;
    return true;
  };
  readings.MaxFileSize = [](std::u16string_view) { return INT64_MAX; };
  engine->SetReadings(readings);
  engine->SetTempStorePath(u"  " + platform::Utf8ToUtf16(dir.Dir()) + u" ");
  engine->SetActive(true);
  EXPECT_EQ(engine->CacheSize(), 6144);
  EXPECT_EQ(engine->StoreSize(), 10);
  EXPECT_EQ(engine->TempDirectory(), platform::Utf8ToUtf16(dir.Dir()));
  ASSERT_NE(engine->BufferManager(), nullptr);
  engine->SetActive(false);
  EXPECT_EQ(engine->BufferManager(), nullptr);
}

// A set MaxRAM is used as the cache size unchanged, and a size of 0 means no store. An empty
// temporary path falls back to "/tmp/", with its trailing separator.
TEST_F(ServerEngineInitialize, TakesSetSizesAndTheSystemsTemporaryDirectory) {
  engine->SetMaxRAM(32);
  engine->SetTempStoreSize(0);
  engine->SetActive(true);
  EXPECT_EQ(engine->CacheSize(), 32);
  EXPECT_EQ(engine->StoreSize(), 0);
  EXPECT_EQ(engine->TempDirectory(), u"/tmp/");
}

// The fixture's readings give the 6144 MB cache but no free-space reading, which gives a store
// size of 0, as in the "free space unknown" case.
TEST_F(ServerEngineInitialize, WithoutFreeSpaceReadingHasNoTemporaryStore) {
  engine->SetActive(true);
  EXPECT_EQ(engine->CacheSize(), 6144);
  EXPECT_EQ(engine->StoreSize(), 0);
}

// ---- sessions ----

class ServerEngineSessions : public ServerFixture {};

// The pointer starts non-null so the test can see the failed open reset it to nullptr; the code
// comes from the engine, not from the exception.
TEST_F(ServerEngineSessions, AStoppedEngineAnswersACode) {
  TnxAbstractServerObject* session = reinterpret_cast<TnxAbstractServerObject*>(1);
  const uint32_t code = engine->SessionOpen(session, u"u", u"", u"", 1000);
  // The state check's exception carries no code of its own.
  EXPECT_EQ(code, 15520u);
  EXPECT_EQ(session, nullptr);
  EXPECT_NE(LastMessage().find("must be started"), std::string::npos) << LastMessage();
}

// The fixture's Open makes in-process sessions. Stopping the engine frees them all, so neither
// pointer may be used after the deactivation.
TEST_F(ServerEngineSessions, OpensInProcessSessionsThatTheStopFrees) {
  Start();
  TnxServerSession* first = Open();
  TnxServerSession* second = Open();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ClientVersion(), nxInProcessClientVersion);
  EXPECT_EQ(engine->SessionCount(), 2);
  engine->SetActive(false);
  EXPECT_EQ(engine->SessionCount(), 0);
  EXPECT_TRUE(engine->Sessions().empty());
  (void)second;
}

// The secure engine answers 10036, resets the pointer, and leaves no half-made session in its
// list.
TEST_F(ServerEngineSessions, ASecureEngineRefusesAndFreesUnauthenticatedSessions) {
  engine->SetOptions(Opt(seoIsSecure));
  Start();
  TnxAbstractServerObject* session = nullptr;
  EXPECT_EQ(engine->SessionOpenEx(session, u"u", u"p", u"", 1000, 47501), 10036u);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(engine->SessionCount(), 0);
  EXPECT_TRUE(engine->Sessions().empty());
}

// The process-wide flag is cleared right after the call and before any expectation, so a failing
// check cannot leave it set for later tests.
TEST_F(ServerEngineSessions, AFatalFlushErrorSuspendsSessionCreation) {
  Start();
  nxFatalErrorFlag.store(true);
  TnxAbstractServerObject* session = nullptr;
  const uint32_t code = engine->SessionOpen(session, u"u", u"", u"", 1000);
  nxFatalErrorFlag.store(false);
  EXPECT_EQ(code, 15443u);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(LastMessage(),
            "A fatal error has occurred. Server operations are suspended until the server is restarted. Check "
            "exception log at server for further information");
  EXPECT_EQ(engine->SessionCount(), 0);
}

// With seoCloseAllWhenInactive, closing the last session triggers the close-all step; nothing is
// open, so Close must still answer 0 at once.
TEST_F(ServerEngineSessions, CloseAllWhenInactiveRunsWhenTheLastSessionLeaves) {
  engine->SetOptions(Opt(seoCloseAllWhenInactive));
  Start();
  TnxServerSession* session = Open();
  ASSERT_NE(session, nullptr);
  // Nothing is open; the close operations must answer without waiting.
  EXPECT_EQ(session->Close(), 0u);
  EXPECT_EQ(engine->SessionCount(), 0);
}

// ---- instances ----

platform::TInterfacePtr<platform::IInterface> PublishedRegistry() {
  // Any object with interfaces stands in for the registry.
  TnxInterfacedObject* made = nxCreate<TnxInterfacedObject>();
  // The registry hook hands this interface pointer back to the engine as the registry instance.
  platform::TInterfacePtr<platform::IInterface> registry(static_cast<platform::IInterface*>(made));
  return registry;
}

// Instance names in angle brackets are matched without regard to case ("<Registry>" and
// "<REGISTRY>"). The out pointer starts at 1 to show that E_NOTIMPL resets it. The hook is cleared
// before the assertions, so a failure cannot leave it set.
TEST_F(ServerEngineSessions, HandsOutTheAliasHandlerAndThePublishedRegistry) {
  void* intf = nullptr;
  EXPECT_EQ(engine->CreateInstanceFor(nullptr, u"<aliashandler>", nxComponentInfoClassID,
                                      nullptr, InxComponentInfo31000::IID, &intf),
            0);
  ASSERT_NE(intf, nullptr);
  auto* info = static_cast<InxComponentInfo31000*>(intf);
  EXPECT_EQ(info->GetClassName(), u"TnxSimpleAliasHandler");
  info->Release();

  intf = reinterpret_cast<void*>(1);
  EXPECT_EQ(engine->CreateInstanceFor(nullptr, u"<Registry>", {}, nullptr, platform::IInterface::IID, &intf),
            platform::E_NOTIMPL);
  EXPECT_EQ(intf, nullptr);
  nxSetRegistryInstanceHook(&PublishedRegistry);
  EXPECT_EQ(engine->CreateInstanceFor(nullptr, u"<REGISTRY>", {}, nullptr, platform::IInterface::IID, &intf), 0);
  nxSetRegistryInstanceHook(nullptr);
  ASSERT_NE(intf, nullptr);
  static_cast<platform::IInterface*>(intf)->Release();
}

// The alias handler's name is the engine's name plus "_AliasHandler"; an empty engine name gives
// the handler an empty name.
TEST_F(ServerEngineSessions, NamesItsAliasHandlerAfterItself) {
  engine->SetName(u"Engine1");
  EXPECT_EQ(engine->AliasHandler()->Name(), u"Engine1_AliasHandler");
  EXPECT_EQ(engine->AliasHandler()->DisplayName(), u"Aliases");
  engine->SetName(u"");
  EXPECT_EQ(engine->AliasHandler()->Name(), u"");
}

// Runs once stopped and once started, since the stopped engine may report fewer values; in both
// states each caption must have a value.
TEST_F(ServerEngineSessions, StatisticsHaveAValueForEveryCaption) {
  for (bool started : {false, true}) {
    if (started) Start();
    platform::TStringList captions, values;
    engine->GetStatsCaptions(captions);
    engine->GetStatsValues(values);
    EXPECT_EQ(captions.Count(), values.Count()) << started;
    EXPECT_NE(captions.IndexOf(u"Inactive Tables"), -1);
  }
}

// Freeing a linked component elsewhere clears the engine's link and stops the engine; this holds
// both for the alias handler and for an SQL engine that the engine depends on.
TEST_F(ServerEngineSessions, ALinkedComponentFreedElsewhereIsForgotten) {
  Start();
  platform::TComponent::Free(engine->AliasHandler());
  EXPECT_EQ(engine->AliasHandler(), nullptr);
  EXPECT_FALSE(engine->Active());

  ComponentPtr<TnxStateComponent> sql{new TnxStateComponent(nullptr)};
  engine->SetSqlEngine(sql.get());
  EXPECT_TRUE(engine->IsDependentOn(sql.get()));
  Start();
  sql.reset();
  EXPECT_EQ(engine->SqlEngine(), nullptr);
  EXPECT_FALSE(engine->Active());
}

// The startup guard registers the engine class only for its own scope; once it is gone, the
// low-level startup alone does not know the class.
TEST(ServerStartup, RegistersTheEngineComponentClass) {
  {
    TnxServerStartupGuard library;
    EXPECT_EQ(TnxRegisterableComponent::FindRegisteredClass(u"TnxServerEngine"), &TnxServerEngine::ClassInfo());
  }
  TnxLowLevelStartupGuard lowlevel;
  EXPECT_EQ(TnxRegisterableComponent::FindRegisteredClass(u"TnxServerEngine"), nullptr);
}

}  // namespace
}  // namespace revurov::testing
