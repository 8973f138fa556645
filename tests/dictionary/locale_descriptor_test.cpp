/*
 * Tests the locale descriptor that decides how a table's strings compare and are stored. It
 * resolves default and neutral locale ids to concrete ones, maps its options onto compare flags,
 * and derives a compare code page from the locale and a storage code page that an override may
 * replace. Validation checks the locale and the code page, and validation for a build also stamps
 * the collation version in force, which is later compared with the current one. Descriptors stream
 * in one of two layouts chosen by the reader's version, and an item finds its descriptor on itself
 * or its nearest ancestor. A command-line switch read at start-up turns off both the stamping and
 * the second layout.
 */
#include "dictionary/descriptors/locale_descriptor.h"

#include <gtest/gtest.h>

#include <thread>

#include "dictionary/dictionary_tree_fixture.h"
#include "platform/cmdline.h"
#include "platform/locale.h"
#include "platform/nls.h"
#include "support/tagged_bytes.h"

namespace revurov {
namespace {

using testing::CodeOf;
using testing::LoadBytes;
using testing::LocalizedItem;
using testing::SavedBytes;
using testing::TestRoot;
using testing::Written;

constexpr uint32_t kGerman = 1031;
constexpr uint32_t kSwedish = 1053;
constexpr uint32_t kJapanese = 1041;
// Used as a locale id the machine does not support; validation prints it in decimal as 32767.
constexpr uint32_t kUnknownLCID = 0x7FFF;

// A collation version that this machine's ICU does not have.
std::vector<uint8_t> LocaleStreamWithBuildVersion(uint32_t aLCID, uint32_t aNLSVersion) {
  // Layout 2 written by hand: the layout number, the locale, five option Booleans and a zero
  // storage override. Then true for a stamp, the stamp's collation version, 0x0F000000 in the
  // defined-version slot, the effective locale and an empty GUID.
  return Written([&](TnxWriter& w) {
    testing::WriteItemHeader(w);
    w.WriteInteger(int32_t{2});
    w.WriteInteger(int64_t{aLCID});
    for (bool option : {false, true, false, false, true}) w.WriteBoolean(option);
    w.WriteInteger(int32_t{0});
    w.WriteBoolean(true);
    w.WriteInteger(int64_t{aNLSVersion});
    w.WriteInteger(int64_t{0x0F000000});
    w.WriteInteger(int64_t{aLCID});
    w.WriteGuid(platform::TGUID{});
  });
}

class LocaleTest : public testing::DictionaryTreeTest {
protected:
  // Root item that the descriptors in this fixture are attached to.
  TestRoot root;
};

TEST_F(LocaleTest, ANewLocaleHoldsTheConcreteDefaultAndNoOptions) {
  TnxLocaleDescriptor locale(&root);
  // A new descriptor stores the resolved system default, not the symbolic LOCALE_SYSTEM_DEFAULT.
  EXPECT_NE(locale.Locale(), platform::LOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(locale.Locale(), platform::ResolveLocale(platform::LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(locale.GetFlags(), 0u);
  EXPECT_EQ(locale.OverrideStorageCodepage(), 0);
  EXPECT_EQ(locale.NLSVersionInfoBuild(), nullptr);

  // SetLocale resolves a neutral language id to a specific locale (0x07 to German, 0x1D to
  // Swedish) and the user default to its resolved value. 0, a specific locale and LOCALE_INVARIANT
  // are stored as given.
  const std::pair<uint32_t, uint32_t> conversions[] = {
      {0, 0}, {kGerman, kGerman}, {0x07, kGerman}, {0x1D, kSwedish},  // neutral languages
      {platform::LOCALE_USER_DEFAULT, platform::ResolveLocale(platform::LOCALE_USER_DEFAULT)},
      {platform::LOCALE_INVARIANT, platform::LOCALE_INVARIANT}};
  for (auto [given, stored] : conversions) {
    locale.SetLocale(given);
    EXPECT_EQ(locale.Locale(), stored) << given;
  }
}

TEST_F(LocaleTest, OptionsMapOntoCompareFlags) {
  TnxLocaleDescriptor locale(&root);
  locale.SetIgnoreNonSpace(true);
  locale.SetUseStringSort(true);
  // The two options set NORM_IGNORENONSPACE and SORT_STRINGSORT, which together make 0x1002.
  EXPECT_EQ(locale.GetFlags(), 0x1002u);
  // SetFlags replaces all options. The value given is 0x30005 but bit 0x1 is not kept, so GetFlags
  // returns 0x30004, and the two options set earlier are cleared.
  locale.SetFlags(0x00010000 | 0x00020000 | 0x4 | 0x1);  // ignore case is no option
  EXPECT_TRUE(locale.IgnoreKanaType());
  EXPECT_TRUE(locale.IgnoreWidth());
  EXPECT_TRUE(locale.IgnoreSymbols());
  EXPECT_FALSE(locale.IgnoreNonSpace());
  EXPECT_FALSE(locale.UseStringSort());
  EXPECT_EQ(locale.GetFlags(), 0x30004u);
  EXPECT_EQ(platform::NORM_IGNORENONSPACE | platform::SORT_STRINGSORT, 0x1002u);
}

TEST_F(LocaleTest, EachLocaleComparesInItsDefaultAnsiCodePage) {
  // Without an override the storage code page equals the compare code page; locale 1081 and locale
  // 0 both give 0.
  const std::pair<uint32_t, uint32_t> table[] = {
      {1031, 1252}, {1033, 1252}, {1053, 1252}, {1036, 1252}, {1045, 1250}, {1029, 1250}, {1049, 1251},
      {1058, 1251}, {1032, 1253}, {1055, 1254}, {1037, 1255}, {1025, 1256}, {1061, 1257}, {1066, 1258},
      {1054, 874},  {1041, 932},  {2052, 936},  {1042, 949},  {1028, 950},  {1081, 0},    {0, 0}};
  TnxLocaleDescriptor locale(&root);
  for (auto [lcid, codePage] : table) {
    locale.SetLocale(lcid);
    EXPECT_EQ(locale.GetCompareCodepage(), codePage) << lcid;
    EXPECT_EQ(locale.GetStorageCodepage(), codePage) << lcid;
  }
  locale.SetLocale(kGerman);
  // The storage override changes only the storage code page; comparisons still use the locale's
  // 1252.
  locale.SetOverrideStorageCodepage(65001);
  EXPECT_EQ(locale.GetStorageCodepage(), 65001u);
  EXPECT_EQ(locale.GetCompareCodepage(), 1252u);

  locale.SetLocale(kUnknownLCID);
  // An unknown locale has no compare code page and throws, yet storage still answers from the
  // override.
  EXPECT_THROW(locale.GetCompareCodepage(), EnxBaseException);
  EXPECT_EQ(locale.GetStorageCodepage(), 65001u);  // the override needs no locale
}

TEST_F(LocaleTest, ValidationRefusesWhatIsNotInstalled) {
  TnxLocaleDescriptor locale(&root);
  locale.SetLocale(kUnknownLCID);
  try {
    locale.CheckValid(false);
    FAIL();
  } catch (const EnxLocaleDescriptorException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeInvalidLanguageDriver);
    EXPECT_NE(e.Message().find(u"Locale not supported/installed: 32767"), std::u16string::npos);
  }
  locale.SetLocale(kGerman);
  // A supported locale with an unusable override code page fails with the same code but its own
  // message.
  locale.SetOverrideStorageCodepage(12345);
  try {
    locale.CheckValid(false);
    FAIL();
  } catch (const EnxLocaleDescriptorException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeInvalidLanguageDriver);
    EXPECT_NE(e.Message().find(u"Invalid codepage: 12345"), std::u16string::npos);
  }
  locale.SetOverrideStorageCodepage(65001);
  locale.CheckValid(false);
  EXPECT_EQ(locale.NLSVersionInfoBuild(), nullptr);  // only a build stamps
  locale.SetLocale(0);
  // Locale 0 passes validation even for a build.
  locale.CheckValid(true);
  EXPECT_EQ(locale.NLSVersionInfoBuild(), nullptr);  // nothing to stamp without a locale
}

TEST_F(LocaleTest, ABuildStampsTheCollationVersionInForce) {
  TnxLocaleDescriptor locale(&root);
  locale.SetLocale(kGerman);
  // Before any stamp the check reports equal, so a descriptor that was never built is not treated
  // as out of date.
  EXPECT_TRUE(locale.GetCurrentLocaleVersionEqualToBuildVersion());  // nothing recorded
  locale.CheckValid(true);
  ASSERT_NE(locale.NLSVersionInfoBuild(), nullptr);
  TnxNLSVersionInfoEx now;
  // nxGetNLSVersion gives the collation version now in force for German; the stamp must hold that
  // version and German as its effective id.
  nxGetNLSVersion(kGerman, now);
  EXPECT_EQ(locale.NLSVersionInfoBuild()->dwNLSVersion, now.dwNLSVersion);
  EXPECT_EQ(locale.NLSVersionInfoBuild()->dwEffectiveId, kGerman);
  EXPECT_TRUE(locale.GetCurrentLocaleVersionEqualToBuildVersion());

  // A table built with other collation tables: its keys may sort otherwise.
  TnxLocaleDescriptor foreign(&root);
  // XOR with 0x100 gives a collation version that differs from the current one.
  LoadBytes(foreign, LocaleStreamWithBuildVersion(kGerman, now.dwNLSVersion ^ 0x100));
  EXPECT_FALSE(foreign.GetCurrentLocaleVersionEqualToBuildVersion());
  // With locale 0 the check reports equal despite the foreign stamp.
  foreign.SetLocale(0);
  EXPECT_TRUE(foreign.GetCurrentLocaleVersionEqualToBuildVersion());
}

TEST_F(LocaleTest, ChangingTheLocaleForgetsTheCurrentVersionOfTheOldOne) {
  TnxLocaleDescriptor locale(&root);
  locale.SetLocale(kGerman);
  locale.CheckValid(true);
  ASSERT_TRUE(locale.GetCurrentLocaleVersionEqualToBuildVersion());  // fetched for German
  locale.SetLocale(kJapanese);  // still stamped as German
  // The stamp is still German while the current version is now taken for Japanese, so they differ
  // until a new build stamps Japanese.
  EXPECT_FALSE(locale.GetCurrentLocaleVersionEqualToBuildVersion());
  locale.CheckValid(true);
  EXPECT_TRUE(locale.GetCurrentLocaleVersionEqualToBuildVersion());
}

TEST_F(LocaleTest, TheCurrentVersionIsFetchedOnceAcrossThreads) {
  TnxLocaleDescriptor locale(&root);
  locale.SetLocale(kSwedish);
  locale.CheckValid(true);
  // With the cache active, 8 threads each ask 50 times, and all 400 answers must be equal.
  root.ActivateCache();
  std::vector<std::thread> threads;
  std::atomic<int> equal{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) equal += locale.GetCurrentLocaleVersionEqualToBuildVersion() ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(equal, 400);
}

TEST_F(LocaleTest, CompareableLocalesMayStoreInOtherCodePages) {
  TnxLocaleDescriptor a(&root), b(&root);
  a.SetLocale(kGerman);
  b.SetLocale(kGerman);
  a.SetIgnoreSymbols(true);
  b.SetIgnoreSymbols(true);
  b.SetOverrideStorageCodepage(65001);
  // IsCompareable ignores the storage override; IsEqual includes it.
  EXPECT_TRUE(a.IsCompareable(&b));
  EXPECT_FALSE(a.IsEqual(&b));
  b.SetOverrideStorageCodepage(0);
  EXPECT_TRUE(a.IsEqual(&b));
  // A differing option or a differing locale breaks comparability.
  b.SetIgnoreWidth(true);
  EXPECT_FALSE(a.IsCompareable(&b));
  b.SetIgnoreWidth(false);
  b.SetLocale(kSwedish);
  EXPECT_FALSE(a.IsCompareable(&b));
  b.SetIsDefaultStringLiteralLocale(true);  // neither streamed nor compared
  b.SetLocale(kGerman);
  EXPECT_TRUE(a.IsEqual(&b));
}

TEST_F(LocaleTest, WritesTheOldestLayoutTheReaderKnows) {
  TnxLocaleDescriptor locale(&root);
  locale.SetLocale(kGerman);
  locale.SetIgnoreNonSpace(true);
  locale.SetUseStringSort(true);
  locale.SetOverrideStorageCodepage(1250);
  locale.CheckValid(true);
  const TnxNLSVersionInfoEx stamp = *locale.NLSVersionInfoBuild();
  // header and fields are what both layouts share; layout 2 adds the stamp block after them.
  auto header = [&](TnxWriter& w) { testing::WriteItemHeader(w, locale.ID()); };
  auto fields = [&](TnxWriter& w, int32_t version) {
    w.WriteInteger(version);
    w.WriteInteger(int32_t{kGerman});
    for (bool option : {false, true, false, false, true}) w.WriteBoolean(option);
    w.WriteInteger(int32_t{1250});
  };
  // The current reader gets layout 2: the shared fields, then true, the stamp's three numbers and
  // an empty GUID.
  EXPECT_EQ(SavedBytes(locale, nxLibraryVersion), Written([&](TnxWriter& w) {
              header(w);
              fields(w, 2);
              w.WriteBoolean(true);
              w.WriteInteger(int64_t{stamp.dwNLSVersion});
              w.WriteInteger(int64_t{stamp.dwDefinedVersion});
              w.WriteInteger(int64_t{stamp.dwEffectiveId});
              w.WriteGuid(platform::TGUID{});
            }));
  const auto layout1 = Written([&](TnxWriter& w) {
    header(w);
    fields(w, 1);
  });
  // Readers below 30900, here 30899 and 20000, get layout 1 with no stamp; 30900 gets layout 2,
  // and 19999 is refused.
  EXPECT_EQ(SavedBytes(locale, 30899), layout1);
  EXPECT_EQ(SavedBytes(locale, 20000), layout1);
  EXPECT_EQ(SavedBytes(locale, 30900), SavedBytes(locale, nxLibraryVersion));
  EXPECT_EQ(CodeOf<EnxLocaleDescriptorException>([&] { SavedBytes(locale, 19999); }), nxeIncompatibleVersion);

  // Read back: layout 2 keeps the stamp, layout 1 has none.
  for (uint32_t client : {30000u, nxLibraryVersion}) {
    TestRoot other;
    TnxLocaleDescriptor copy(&other);
    copy.CheckValid(true);  // a stamp the stream must replace or drop
    LoadBytes(copy, SavedBytes(locale, client));
    // The copy equals the original in both cases, so equality does not depend on the stamp.
    EXPECT_TRUE(copy.IsEqual(&locale)) << client;
    EXPECT_EQ(copy.Version(), client < 30900 ? 1 : 2);
    if (client < 30900) {
      EXPECT_EQ(copy.NLSVersionInfoBuild(), nullptr);
    } else {
      ASSERT_NE(copy.NLSVersionInfoBuild(), nullptr);
      EXPECT_EQ(copy.NLSVersionInfoBuild()->dwNLSVersion, stamp.dwNLSVersion);
      EXPECT_EQ(copy.NLSVersionInfoBuild()->dwDefinedVersion, stamp.dwDefinedVersion);
      EXPECT_TRUE(copy.GetCurrentLocaleVersionEqualToBuildVersion());
    }
  }
}

TEST_F(LocaleTest, ReaderRefusesUnknownLayoutsAndDamagedValues) {
  // Builds a minimal stream: the layout number, the locale, five false options, the override code
  // page, and for layout 2 a false meaning no stamp.
  auto stream = [](int32_t version, int64_t lcid, int32_t codePage) {
    return Written([&](TnxWriter& w) {
      testing::WriteItemHeader(w);
      w.WriteInteger(version);
      w.WriteInteger(lcid);
      for (int i = 0; i < 5; ++i) w.WriteBoolean(false);
      w.WriteInteger(codePage);
      if (version == 2) w.WriteBoolean(false);
    });
  };
  TnxLocaleDescriptor locale(&root);
  LoadBytes(locale, stream(1, 0, 0));
  EXPECT_EQ(locale.Locale(), 0u);  // as stored, without conversion
  // Locale 0x800 is likewise kept exactly as read.
  LoadBytes(locale, stream(2, 0x800, 0));
  EXPECT_EQ(locale.Locale(), 0x800u);
  // Only layouts 1 and 2 are read; 0 and 3 are refused.
  for (int32_t version : {0, 3})
    EXPECT_EQ(CodeOf<EnxLocaleDescriptorException>([&] { LoadBytes(locale, stream(version, kGerman, 0)); }),
              nxeIncompatibleStream)
        << version;
  // A code page of 70000, or a locale that does not fit in 32 bits, is refused as an incompatible
  // stream.
  EXPECT_EQ(CodeOf<EnxLocaleDescriptorException>([&] { LoadBytes(locale, stream(1, kGerman, 70000)); }),
            nxeIncompatibleStream);
  EXPECT_EQ(CodeOf<EnxLocaleDescriptorException>([&] { LoadBytes(locale, stream(1, int64_t{1} << 40, 0)); }),
            nxeIncompatibleStream);
}

TEST_F(LocaleTest, AnItemUsesItsOwnLocaleOrItsNearestAncestors) {
  LocalizedItem field(&root);
  LocalizedItem nested(&field);
  // With no descriptor on the item or any ancestor, the lookup yields null and storage code page
  // 0.
  EXPECT_EQ(nested.GetUsedLocaleDescriptor(), nullptr);
  EXPECT_EQ(nested.GetUsedStorageCodePage(), 0u);
  // found starts non-null, so the check shows that the search writes nullptr while still returning
  // true.
  TnxDictionaryItem* found = &root;
  EXPECT_TRUE(nested.FindRelatedDescriptorOfType(TnxLocaleDescriptor::ClassInfo(), found));
  EXPECT_EQ(found, nullptr);

  // A descriptor on the root applies to every descendant; Swedish stores in 1252.
  TnxLocaleDescriptor* table = root.AddLocaleDescriptor();
  table->SetLocale(kSwedish);
  EXPECT_EQ(field.GetUsedLocaleDescriptor(), table);
  EXPECT_EQ(nested.GetUsedLocaleDescriptor(), table);
  EXPECT_EQ(nested.GetUsedStorageCodePage(), 1252u);
  EXPECT_EQ(nested.GetRelatedDescriptorOfType(TnxLocaleDescriptor::ClassInfo()), table);

  // The descriptor on field is nearer than the root's, so it wins for field and nested; Japanese
  // stores in 932.
  TnxLocaleDescriptor* own = field.AddLocaleDescriptor();
  own->SetLocale(kJapanese);
  EXPECT_EQ(field.GetUsedLocaleDescriptor(), own);
  EXPECT_EQ(nested.GetUsedLocaleDescriptor(), own);
  EXPECT_EQ(nested.GetUsedStorageCodePage(), 932u);

  // The cache answers what was used when it was activated.
  root.ActivateCache();
  // While the cache is active the removal is not seen, and the answer stays 932. After
  // deactivation the root's descriptor is found again.
  field.RemoveLocaleDescriptor();
  EXPECT_EQ(nested.GetUsedStorageCodePage(), 932u);
  root.DeactivateCache();
  EXPECT_EQ(nested.GetUsedLocaleDescriptor(), table);

  // A read-only root refuses both adding a descriptor and changing an existing one.
  root.ReadOnly = true;
  EXPECT_THROW(field.AddLocaleDescriptor(), EnxDataDictionaryException);
  EXPECT_THROW(table->SetLocale(kGerman), EnxDataDictionaryException);
}

TEST_F(LocaleTest, LocalizedItemsStreamTheirOwnLocale) {
  LocalizedItem field(&root);
  // Writing a localized item's locale for a 19999 reader is refused, as for the descriptor itself.
  EXPECT_EQ(CodeOf<EnxLocaleizedDictionaryItemException>([&] {
              TnxMemoryStream s;
              TnxWriter w(s);
              field.SaveLocaleToWriter(w, 19999);
            }),
            nxeIncompatibleVersion);

  // saved and load stream only the item's locale part; load reads it through testing::ReadAll.
  auto saved = [](const TnxLocalizedDictionaryItem& item) {
    return Written([&](TnxWriter& w) { item.SaveLocaleToWriter(w, nxLibraryVersion); });
  };
  auto load = [](TnxLocalizedDictionaryItem& item, const std::vector<uint8_t>& bytes) {
    testing::ReadAll(bytes, [&](TnxReader& r) {
      item.LoadLocaleFromReader(r);
      return 0;
    });
  };
  LocalizedItem copy(&root);
  // An item without a descriptor round-trips to none and stays equal.
  load(copy, saved(field));
  EXPECT_EQ(copy.LocaleDescriptor(), nullptr);
  EXPECT_TRUE(copy.IsEqual(&field));

  field.AddLocaleDescriptor()->SetLocale(kJapanese);
  // Item equality covers whether a descriptor is present and what its options are.
  EXPECT_FALSE(copy.IsEqual(&field));
  load(copy, saved(field));
  ASSERT_NE(copy.LocaleDescriptor(), nullptr);
  EXPECT_EQ(copy.LocaleDescriptor()->Locale(), kJapanese);
  EXPECT_TRUE(copy.IsEqual(&field));
  copy.LocaleDescriptor()->SetIgnoreWidth(true);
  EXPECT_FALSE(copy.IsEqual(&field));

  // Builds the start of a localized item's locale stream: a layout number, true for a descriptor
  // present, and its class name.
  auto named = [](std::u16string_view className, int32_t version) {
    return Written([&](TnxWriter& w) {
      w.WriteInteger(version);
      w.WriteBoolean(true);
      w.WriteString(className);
    });
  };
  LocalizedItem bad(&root);
  try {
    // A class name other than TnxLocaleDescriptor is refused and named in the message.
    load(bad, named(u"TnxOtherLocale", 1));
    FAIL();
  } catch (const EnxLocaleizedDictionaryItemException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnsupportedDictionaryDescriptor);
    EXPECT_NE(e.Message().find(u"LocaleDescriptor class is not supported: TnxOtherLocale"), std::u16string::npos);
  }
  // The right class name under layout 2 is refused as an incompatible stream.
  EXPECT_EQ(CodeOf<EnxLocaleizedDictionaryItemException>([&] { load(bad, named(u"TnxLocaleDescriptor", 2)); }),
            nxeIncompatibleStream);
}

// The switch is read from the process's arguments at the dictionary's
// start-up.
class LocaleSwitch : public ::testing::Test {
protected:
  // Restores the arguments captured when the fixture was made, so one test's arguments do not
  // reach later tests.
  void TearDown() override { platform::SetCommandLineParams(saved); }
  std::vector<std::u16string> saved = platform::CommandLineParams();
};

TEST_F(LocaleSwitch, Disable30900LocaleFixesWritesTheFirstLayoutAndStampsNothing) {
  // A layout-2 German stream carrying a stamp with collation version 1.
  const std::vector<uint8_t> stamped = LocaleStreamWithBuildVersion(kGerman, 1);
  // The switch matches as a whole argument in any case, with a leading - or /, at any position in
  // the list.
  for (auto params : {std::vector<std::u16string>{u"-disable30900localefixes"},
                      std::vector<std::u16string>{u"x", u"/DISABLE30900LOCALEFIXES"}}) {
    platform::SetCommandLineParams(params);
    // The guard runs the dictionary's start-up, which reads the arguments just set.
    TnxDictionaryStartupGuard startup;
    ASSERT_TRUE(nxDisable30900LocaleFixes());
    TestRoot root;
    TnxLocaleDescriptor locale(&root);
    LoadBytes(locale, stamped);  // readers still take the second layout
    ASSERT_NE(locale.NLSVersionInfoBuild(), nullptr);
    // The loaded stamp does not match the current collation version.
    EXPECT_FALSE(locale.GetCurrentLocaleVersionEqualToBuildVersion());

    TnxLocaleDescriptor copy(&root);
    // Even for the current reader the locale is written in layout 1, so the copy has no stamp.
    LoadBytes(copy, SavedBytes(locale, nxLibraryVersion));
    EXPECT_EQ(copy.Version(), 1);
    EXPECT_EQ(copy.NLSVersionInfoBuild(), nullptr);

    // A build under the switch drops the loaded stamp instead of stamping, and with no stamp the
    // check reports equal.
    locale.CheckValid(true);
    EXPECT_EQ(locale.NLSVersionInfoBuild(), nullptr);
    EXPECT_TRUE(locale.GetCurrentLocaleVersionEqualToBuildVersion());
  }
  // No arguments, no prefix, or extra text after the name do not count; builds then stamp and
  // write layout 2 as usual.
  for (auto params : {std::vector<std::u16string>{}, std::vector<std::u16string>{u"Disable30900LocaleFixes"},
                      std::vector<std::u16string>{u"-Disable30900LocaleFixesX"}}) {
    platform::SetCommandLineParams(params);
    TnxDictionaryStartupGuard startup;
    EXPECT_FALSE(nxDisable30900LocaleFixes());
    TestRoot root;
    TnxLocaleDescriptor locale(&root);
    locale.SetLocale(kGerman);
    locale.CheckValid(true);
    EXPECT_NE(locale.NLSVersionInfoBuild(), nullptr);
    TnxLocaleDescriptor copy(&root);
    LoadBytes(copy, SavedBytes(locale, nxLibraryVersion));
    EXPECT_EQ(copy.Version(), 2);
  }
}

}  // namespace
}  // namespace revurov
