/*
 * Checks the simple alias handler: names stay unique without regard to case and are listed in
 * sorted order, paths the stored text could not hold are refused, and enforce creates missing
 * folders. Modify is checked case by case to change only what it is asked to and to leave the list
 * as it was on any refusal. Aliases travel through the configuration text, whose load reports
 * problems into the store's error text instead of raising, and through the settings stream, whose
 * version is checked. Each test gets a fresh fixture with the startup guard, a handler and a
 * temporary folder.
 */
#include "server/alias_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lowlevel/components/component_exceptions.h"
#include "lowlevel/components/component_settings.h"
#include "platform/rtl/text.h"
#include "server/startup.h"
#include "support/engine_fixture.h"
#include "support/tagged_bytes.h"
#include "support/temp_dir.h"
#include "transport/support/map_configuration.h"

namespace revurov::testing {
namespace {

using platform::Utf8ToUtf16;

// "name=path" per alias, in the handler's order.
std::vector<std::u16string> Listed(TnxBaseAliasHandler& aHandler) {
  // GetList must answer 0; the strings follow the list's order.
  TnxAliasDescriptors list;
  EXPECT_EQ(aHandler.GetList(list), 0u);
  std::vector<std::u16string> out;
  for (const auto& d : list) out.push_back(d->adAlias + u"=" + d->adPath);
  return out;
}

// Members are built in declaration order, so the startup guard exists before the handler is
// created and outlives it.
class AliasHandler : public ::testing::Test {
protected:
  // An ASSERT in a helper returns only from Fill; the calling test goes on after a failure here.
  void Fill() {
    ASSERT_EQ(handler->Add(u"Sales", u"/data/sales", false), 0u);
    ASSERT_EQ(handler->Add(u"archive", u"/data/old", false), 0u);
  }

  TnxServerStartupGuard library;
  ComponentPtr<TnxSimpleAliasHandler> handler{new TnxSimpleAliasHandler(nullptr)};
  TempDir dir;
};

TEST_F(AliasHandler, KeepsNamesOnceWithoutCaseInSortedOrder) {
  Fill();
  // A name differing only in case is a duplicate and answers 10009. Beta with an empty path is
  // accepted and sorts between archive and Sales without regard to case.
  EXPECT_EQ(handler->Add(u"sales", u"/other", false), 10009u);
  EXPECT_EQ(handler->Add(u"Beta", u"", false), 0u);
  EXPECT_EQ(Listed(*handler), (std::vector<std::u16string>{u"archive=/data/old", u"Beta=", u"Sales=/data/sales"}));
  // path is overwritten on success. Lookups, IsAlias and Delete all ignore case, and a missing
  // name answers 10014, including a second Delete.
  std::u16string path = u"stale";
  EXPECT_EQ(handler->GetPath(u"SALES", path), 0u);
  EXPECT_EQ(path, u"/data/sales");
  EXPECT_EQ(handler->GetPath(u"nobody", path), 10014u);
  EXPECT_TRUE(handler->IsAlias(u"beta"));
  EXPECT_EQ(handler->Delete(u"BETA"), 0u);
  EXPECT_EQ(handler->Delete(u"Beta"), 10014u);
  EXPECT_FALSE(handler->IsAlias(u"beta"));
}

TEST_F(AliasHandler, RefusesPathsTheStoredFormatCannotHold) {
  // The configuration text separates entries with ';' (see ConfigurationTextRoundTrips), so a path
  // with ';', CR or LF answers 9986 and adds nothing.
  for (std::u16string_view path : {u"/a;b", u"/a\rb", u"/a\nb"}) {
    EXPECT_EQ(handler->Add(u"X", path, false), 9986u);
    EXPECT_FALSE(handler->IsAlias(u"X"));
  }
  // "=" in a path reads back: only the first "=" ends the name.
  EXPECT_EQ(handler->Add(u"X", u"/a=b", false), 0u);
}

TEST_F(AliasHandler, EnforceMakesTheFolderWithItsParents) {
  const std::string deep = dir.Path("one/two/three");
  EXPECT_EQ(handler->Add(u"Deep", Utf8ToUtf16(deep), true), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(deep));

  dir.Write("file", "x");
  // A folder cannot be made under a regular file, so Add answers 9219 and leaves no alias behind.
  EXPECT_EQ(handler->Add(u"Blocked", Utf8ToUtf16(dir.Path("file/sub")), true), 9219u);
  EXPECT_FALSE(handler->IsAlias(u"Blocked"));
}

TEST_F(AliasHandler, ModifyChangesOnlyWhatItMayAndLosesNothingOnRefusal) {
  dir.Write("file", "x");
  const std::u16string blocked = Utf8ToUtf16(dir.Path("file/sub"));
  struct Case {
    const char* name;
    std::u16string alias, newName, newPath;
    bool enforce;
    uint32_t result;
    std::vector<std::u16string> after;
  } cases[] = {
      {"new path only", u"Sales", u"", u"/new", false, 0, {u"archive=/data/old", u"Sales=/new"}},
      {"same name, new path", u"Sales", u"Sales", u"/new", false, 0, {u"archive=/data/old", u"Sales=/new"}},
      {"rename keeps the path", u"sales", u"Zeta", u"", false, 0, {u"archive=/data/old", u"Zeta=/data/sales"}},
      {"rename with path", u"Sales", u"Zeta", u"/z", false, 0, {u"archive=/data/old", u"Zeta=/z"}},
      {"case-only rename", u"Sales", u"SALES", u"", false, 10009, {u"archive=/data/old", u"Sales=/data/sales"}},
      {"taken name", u"Sales", u"ARCHIVE", u"/z", false, 10009, {u"archive=/data/old", u"Sales=/data/sales"}},
      {"missing alias", u"Nobody", u"", u"", false, 10014, {u"archive=/data/old", u"Sales=/data/sales"}},
      {"missing alias renamed", u"Nobody", u"Zeta", u"/z", false, 10014, {u"archive=/data/old", u"Sales=/data/sales"}},
      {"rename to a folder that cannot be made", u"Sales", u"Zeta", blocked, true, 9219,
       {u"archive=/data/old", u"Sales=/data/sales"}},
      {"path that cannot be made", u"Sales", u"", blocked, true, 9219, {u"archive=/data/old", u"Sales=/data/sales"}},
      {"rename to a path with ;", u"Sales", u"Zeta", u"/a;b", false, 9986, {u"archive=/data/old", u"Sales=/data/sales"}},
  };
  // Clear and Fill before each case keep the cases independent. An empty new name keeps the name
  // and an empty new path keeps the path. The alias is found without regard to case, yet a rename
  // that differs only in case is refused as taken.
  for (const Case& c : cases) {
    handler->Clear();
    Fill();
    EXPECT_EQ(handler->Modify(c.alias, c.newName, c.newPath, c.enforce), c.result) << c.name;
    EXPECT_EQ(Listed(*handler), c.after) << c.name;
  }
}

// A configuration store that collects the load's error text.
class TCollectingConfiguration : public TnxBaseServerConfiguration {
public:
  // The overrides do nothing; the tests read only the inherited fConfigErrors text.
  TCollectingConfiguration() : TnxBaseServerConfiguration(u"test.cfg") {}
  void EnsureComponentConfiguration(std::u16string_view, TnxBaseSettings&) override {}
  TnxBaseComponentConfiguration* GetComponentConfiguration(std::u16string_view) override { return nullptr; }
  void Save() override {}
};
// A map configuration whose fConfig points at the collecting store, so a load reports its problems
// there.
class TStoredConfiguration : public TMapConfiguration {
public:
  explicit TStoredConfiguration(TnxBaseServerConfiguration* aStore) { fConfig = aStore; }
};

TEST_F(AliasHandler, ConfigurationTextRoundTrips) {
  Fill();
  TMapConfiguration config;
  handler->SaveConfig(config);
  // Entries are name=path, each ending in ';', in sorted order.
  EXPECT_EQ(config.values[u"Aliases"].AsString(), u"archive=/data/old;Sales=/data/sales;");
  ComponentPtr<TnxSimpleAliasHandler> other{new TnxSimpleAliasHandler(nullptr)};
  // other holds Gone before loading, so matching lists show that LoadConfig replaces the content
  // instead of adding to it.
  other->Add(u"Gone", u"", false);
  other->LoadConfig(config);
  EXPECT_EQ(Listed(*other), Listed(*handler));
}

TEST_F(AliasHandler, ConfigurationProblemsAreReportedNotRaised) {
  TCollectingConfiguration store;
  TStoredConfiguration config(&store);
  const std::u16string existing = Utf8ToUtf16(dir.Path(""));
  config.values[u"Aliases"] = platform::TnxVariant::FromString(u" Lead=/x;Missing=/no/such/folder;Mem=#mem;Here=" +
                                                                existing + u";");
  handler->LoadConfig(config);
  // Lead, with its leading space, is refused with an ERROR line and not added. The missing folder
  // only warns and is still added, while #mem and the existing folder give no message. Each
  // message ends in CR LF, and LoadConfig itself raises nothing.
  EXPECT_EQ(Listed(*handler), (std::vector<std::u16string>{u"Here=" + existing, u"Mem=#mem", u"Missing=/no/such/folder"}));
  EXPECT_EQ(store.fConfigErrors,
            u"ERROR: AliasName \" Lead\" is not valid. Alias has not been activated in the server engine.\r\n"
            u"WARNING: Database folder for \"Missing\" does not exist: \"/no/such/folder\"\r\n");
}

TEST_F(AliasHandler, SettingsStreamListsAliasesLastFirst) {
  Fill();
  handler->SetName(u"H");
  TaggedBytes expected = Written([](TnxWriter& w) {
    w.WriteInteger(int32_t{1});
    w.WriteString(u"H");
  });
  // Version 1 comes first, then name and path pairs in reverse list order (Sales before archive),
  // closed by vaNull.
  const uint8_t own[] = {vaInt8, 1, vaList,
                         vaString, 5, 'S', 'a', 'l', 'e', 's', vaString, 11, '/', 'd', 'a', 't', 'a', '/', 's', 'a', 'l', 'e', 's',
                         vaString, 7, 'a', 'r', 'c', 'h', 'i', 'v', 'e', vaString, 9, '/', 'd', 'a', 't', 'a', '/', 'o', 'l', 'd',
                         vaNull};
  expected.insert(expected.end(), std::begin(own), std::end(own));
  const TaggedBytes bytes = Written([&](TnxWriter& w) { handler->SaveSettingsToStream(w); });
  EXPECT_EQ(bytes, expected);

  ComponentPtr<TnxSimpleAliasHandler> other{new TnxSimpleAliasHandler(nullptr)};
  ReadAll(bytes, [&](TnxReader& r) {
    other->LoadSettingsFromStream(r);
    return 0;
  });
  EXPECT_EQ(Listed(*other), Listed(*handler));

  TaggedBytes version2 = bytes;
  // own starts at expected.size() - sizeof own, so +1 is the byte after vaInt8, the version 1,
  // which becomes 2.
  version2[expected.size() - sizeof own + 1] = 2;
  try {
    ReadAll(version2, [&](TnxReader& r) {
      other->LoadSettingsFromStream(r);
      return 0;
    });
    ADD_FAILURE() << "version 2 was read";
  } catch (const EnxComponentException& e) {
    EXPECT_EQ(e.ErrorCode(), 15498u);
  }
  // The failed load leaves other empty, not holding the aliases it had read before.
  EXPECT_TRUE(Listed(*other).empty());
}

}  // namespace
}  // namespace revurov::testing
