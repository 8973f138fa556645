/*
 * Tests the comparers and transformers for UTF-16 text. Each one is built through the Comparer and
 * Transformer helpers and used only through its interface reference. Locale mapping results are
 * judged against nxWideLCMapStringW called directly: over every BMP character, over lone and
 * paired surrogates, under a changing user locale, and with threads sharing one transformer.
 * Failures are expected as EnxBaseException whose Action names the class, the method and the
 * platform call. The hub tests show that a transformer chain runs in the order given.
 */
#include "lowlevel/wide_strings/wide_string_transform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/locale_text.h"
#include "platform/nls.h"
#include "support/wide_string_refs.h"

namespace revurov {
namespace {

using testing::Comparer;
using testing::Transformer;

TEST(WideStringComparers, ByteComparerComparesLowByteFirst) {
  struct Case {
    std::u16string a, b;
    int expected;
  };
  const Case cases[] = {
      {u"B", u"AB", 1},          {u"B", u"BA", -1},       {u"ab", u"abc", -1}, {u"abc", u"ab", 1},
      {u"\u0100", u"\u00FF", -1}, {u"\u00FF", u"\u0100", 1}, {u"", u"", 0},       {u"", u"a", -1},
      {u"xyz", u"xyz", 0},
  };
  // Compares unit by unit, low byte first. U+0100 has low byte 0x00 and U+00FF has 0xFF, so U+0100
  // sorts first. When one string is a prefix of the other, the shorter one is less.
  const InxWideStringComparerRef c = Comparer<TnxWideStringByteComparer>();
  for (const Case& k : cases) EXPECT_EQ(c->Compare(k.a, k.b), k.expected);
  // Found by its interface id, as the fulltext descriptors look it up.
  EXPECT_TRUE(platform::Supports<InxWideStringComparer>(c));
  // The same object must not answer as a transformer.
  EXPECT_FALSE(platform::Supports<InxWideStringTransformer>(c));
}

TEST(WideStringComparers, LocaleComparer) {
  struct Case {
    uint32_t flags;
    std::u16string a, b;
    int expected;
  };
  const Case cases[] = {
      {0, u"Äpfel", u"Birne", -1},
      {0, u"apfel", u"Apfel", -1},
      {platform::NORM_IGNORECASE, u"apfel", u"APFEL", 0},
      {0, u"", u"a", -1},  // empty against text: by length
      {0, u"a", u"", 1},
      {0, u"", u"", 0},
  };
  for (const Case& k : cases) {
    // Each case builds its own comparer for locale 1031 with the case's flags. Without flags,
    // lowercase sorts before uppercase; with NORM_IGNORECASE the two are equal.
    EXPECT_EQ(Comparer<TnxWideStringCompareStringWComparer>(1031u, k.flags)->Compare(k.a, k.b), k.expected);
  }
  // A failing compare raises instead of answering -2.
  const InxWideStringComparerRef bad = Comparer<TnxWideStringCompareStringWComparer>(1031u, 0x40000000u);
  try {
    bad->Compare(u"a", u"b");
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"TnxWideStringCompareStringWComparer.Compare/CompareStringW");
  }
}

std::u16string Apply(const InxWideStringTransformerRef& t, const std::u16string& s) {
  // A nonempty start shows whether Transform replaces the output or appends to it.
  std::u16string out = u"garbage";
  t->Transform(s, out);
  return out;
}

TEST(WideStringTransformers, FoldPrecomposeAndMapping) {
  EXPECT_EQ(Apply(Transformer<TnxWideStringNullTransformer>(), u"A\u0308"), u"A\u0308");
  // A plus a combining diaeresis becomes one Ä, and the rest is kept.
  EXPECT_EQ(Apply(Transformer<TnxWideStringPreComposeTransformer>(), u"A\u0308bc"), u"Äbc");
  // MAP_COMPOSITE splits Ä into base letter and combining mark. MAP_FOLDCZONE folds the fullwidth
  // A and the fi ligature into plain letters.
  EXPECT_EQ(Apply(Transformer<TnxWideStringFoldStringTransformer>(platform::MAP_COMPOSITE), u"Ä"), u"A\u0308");
  EXPECT_EQ(Apply(Transformer<TnxWideStringFoldStringTransformer>(platform::MAP_FOLDCZONE), u"\uFF21\uFB01"),
            u"Afi");
  EXPECT_EQ(Apply(Transformer<TnxWideStringPreComposeTransformer>(), u""), u"");
  try {
    // Flags 0 make FoldStringW fail, and the transformer raises.
    Apply(Transformer<TnxWideStringFoldStringTransformer>(0), u"x");
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"TnxWideStringFoldStringTransformer.Transform/FoldStringW/1");
  }
  const auto upper = Transformer<TnxWideStringLocaleMappingTransformer>(1031u, platform::LCMAP_UPPERCASE);
  // Uppercasing keeps ß, so the length does not change.
  EXPECT_EQ(Apply(upper, u"straße"), u"STRAßE");
  EXPECT_EQ(Apply(upper, u""), u"");
  try {
    // A sort key is refused when the transformer is built, before any Transform runs.
    Transformer<TnxWideStringLocaleMappingTransformer>(1031u, platform::LCMAP_SORTKEY | platform::LCMAP_UPPERCASE);
    ADD_FAILURE() << "no exception";
  } catch (const EnxWideStringLocaleMappingTransformerException& e) {
    // The error has its own code, and its message names the refused flag and the class.
    EXPECT_EQ(e.ErrorCode(), 12289u);
    EXPECT_NE(e.Message().find(u"LCMAP_SORTKEY is not supported by TnxWideStringLocaleMappingTransformer"),
              std::u16string::npos);
  }
}

// Every BMP character but the surrogates, in order: pages of 256 side by
// side, so each page edge lies inside the text.
std::u16string EveryBmpCharacter() {
  // Takes every code point except U+D800 to U+DFFF: 65536 minus 2048 gives 63488 units. Below
  // 0xD800 a character's index equals its code point.
  std::u16string text;
  for (uint32_t c = 0; c <= 0xFFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) text += static_cast<char16_t>(c);
  return text;
}

std::u16string PlatformMapped(uint32_t aLocale, uint32_t aFlags, const std::u16string& aText) {
  // The reference answer is the platform call itself, with the same locale and flags.
  std::u16string out;
  nxWideLCMapStringW(aText, aLocale, aFlags, out);
  return out;
}

TEST(WideStringTransformers, LocaleMappingAnswersAsThePlatformForEveryCharacter) {
  constexpr uint32_t lower = platform::LCMAP_LOWERCASE, upper = platform::LCMAP_UPPERCASE,
                     linguistic = platform::LCMAP_LINGUISTIC_CASING;
  struct Case {
    uint32_t locale, flags;
  };
  const Case cases[] = {{1031, lower},
                        {1031, upper},
                        {1055, lower | linguistic},
                        {1055, upper | linguistic},
                        {1055, upper},
                        {0, lower},
                        {0, lower | linguistic},
                        {platform::LOCALE_USER_DEFAULT, upper},
                        {platform::LOCALE_SYSTEM_DEFAULT, lower},
                        // Not a plain case mapping: the platform maps every text.
                        {1031, lower | platform::NORM_IGNORENONSPACE},
                        {1031, upper | platform::LCMAP_BYTEREV}};
  const std::u16string every = EveryBmpCharacter();
  // Pairs are one code point each (Deseret capitals and small letters),
  // lone halves stand for themselves.
  const std::u16string texts[] = {every,
                                  u"Stra\u00DFe \u0130I\u0131i",
                                  u"A\U00010400b\U00010428C",
                                  u"\U00010400",
                                  u"x\xD801y\xDC00Z",
                                  u"AB\xD801",
                                  u"\xDC00" u"ab",
                                  every.substr(0x00F0, 0x20) + u"\U0001F600" + every.substr(0x1F0, 0x20)};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.locale << " " << std::hex << c.flags);
    const auto t = Transformer<TnxWideStringLocaleMappingTransformer>(c.locale, c.flags);
    // For each case, every text is compared with the platform answer. The last text puts 32
    // characters around each of the page edges at 0x100 and 0x200, with a pair between them.
    for (const std::u16string& text : texts) EXPECT_EQ(Apply(t, text), PlatformMapped(c.locale, c.flags, text));
    // Once the pages are known, a second pass answers the same, and a
    // result string longer than the text is cut to the text's length.
    std::u16string out(every.size() + 10, u'x');
    t->Transform(u"\u00C4b", out);
    EXPECT_EQ(out, PlatformMapped(c.locale, c.flags, u"\u00C4b"));
    out.clear();
    t->Transform(every, out);
    // EXPECT_TRUE keeps the 63488-unit strings out of the failure output.
    EXPECT_TRUE(out == PlatformMapped(c.locale, c.flags, every));
  }
}

// Under a default locale, linguistic casing follows the user's locale as
// it changes; plain casing is the same in every locale.
TEST(WideStringTransformers, DefaultLocaleMappingFollowsTheUserLocale) {
  constexpr uint32_t lower = platform::LCMAP_LOWERCASE, linguistic = platform::LCMAP_LINGUISTIC_CASING;
  // The user locale is saved here and set back at the end, because the test changes it.
  const std::string saved = platform::UserLocale();
  const auto plain = Transformer<TnxWideStringLocaleMappingTransformer>(0u, lower);
  const auto turkic = Transformer<TnxWideStringLocaleMappingTransformer>(0u, lower | linguistic);
  const std::u16string text = u"I\u0130Ai";
  platform::SetUserLocale("en_US");
  EXPECT_EQ(Apply(plain, text), PlatformMapped(0, lower, text));
  EXPECT_EQ(Apply(turkic, text), PlatformMapped(0, lower | linguistic, text));
  // The linguistic answer under en_US is kept, to prove that tr_TR changes what the same
  // transformer gives.
  const std::u16string before = Apply(turkic, text);
  platform::SetUserLocale("tr_TR");
  EXPECT_EQ(Apply(plain, text), PlatformMapped(0, lower, text));
  EXPECT_EQ(Apply(turkic, text), PlatformMapped(0, lower | linguistic, text));
  EXPECT_NE(Apply(turkic, text), before);
  platform::SetUserLocale(saved);
}

TEST(WideStringTransformers, LocaleMappingOfAnUnknownLocaleRaises) {
  const auto t = Transformer<TnxWideStringLocaleMappingTransformer>(0x7FFFu, platform::LCMAP_LOWERCASE);
  // Both passes must raise, so a failed first call must leave nothing behind that lets the second
  // call answer.
  for (int pass = 0; pass < 2; ++pass) {
    try {
      Apply(t, u"Ab");
      ADD_FAILURE() << "no exception";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"nxWideLCMapStringW");
    }
  }
}

TEST(WideStringTransformers, OneLocaleMappingServesSeveralThreads) {
  const auto t = Transformer<TnxWideStringLocaleMappingTransformer>(1031u, platform::LCMAP_UPPERCASE);
  const std::u16string every = EveryBmpCharacter();
  // Comparing slices at the same offsets relies on the mapped text having the input's length.
  const std::u16string want = PlatformMapped(1031, platform::LCMAP_UPPERCASE, every);
  // Atomic, because all four threads add to it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Each thread starts on other pages, so the first answers race.
      for (size_t at = size_t(i) * 0x3000; at < every.size() + size_t(i) * 0x3000; at += 0x100) {
        // every holds 63488 = 0xF800 units, which is 248 slices of 0x100. Starting at i × 0x3000
        // and wrapping by modulo, each thread maps all 248 slices once, and thread 3 begins at
        // 0x9000.
        const size_t from = at % every.size();
        std::u16string out;
        t->Transform(every.substr(from, 0x100), out);
        if (out != want.substr(from, 0x100)) ++wrong;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WideStringTransformers, TruncateKeepsSurrogatePairsWhole) {
  struct Case {
    int32_t max;
    std::u16string in, out;
  };
  const Case cases[] = {
      {3, u"ab\U0001F600", u"ab"},  // the pair would be split: one fewer
      {4, u"ab\U0001F600", u"ab\U0001F600"},
      {3, u"abc", u"abc"},
      {2, u"abcd", u"ab"},
      {1, u"\U0001F600", u""},
      {5, u"ab", u"ab"},
      {0, u"abc", u""},   // nothing kept, nothing read before the start
      {-1, u"abc", u""},
      {0, u"", u""},
      {-5, u"", u""},
  };
  // Each max builds its own transformer. A negative max keeps nothing, as zero does.
  for (const Case& c : cases)
    EXPECT_EQ(Apply(Transformer<TnxWideStringTruncateTransformer>(c.max), c.in), c.out) << c.max;
}

TEST(WideStringTransformers, HubAppliesInOrder) {
  using Chain = std::vector<InxWideStringTransformerRef>;
  const auto upper_then_cut = Transformer<TnxWideStringTransformerHub>(
      Chain{Transformer<TnxWideStringPreComposeTransformer>(),
            Transformer<TnxWideStringLocaleMappingTransformer>(1031u, platform::LCMAP_UPPERCASE),
            Transformer<TnxWideStringTruncateTransformer>(3)});
  // Precomposed first, so the cut keeps three characters rather than two.
  EXPECT_EQ(Apply(upper_then_cut, u"a\u0308bcd"), u"ÄBC");
  const auto cut_then_compose = Transformer<TnxWideStringTransformerHub>(
      Chain{Transformer<TnxWideStringTruncateTransformer>(3), Transformer<TnxWideStringPreComposeTransformer>()});
  // Cut first, the three units a, U+0308 and b precompose to two characters.
  EXPECT_EQ(Apply(cut_then_compose, u"a\u0308bcd"), u"äb");
  // An empty chain leaves the text as it is.
  EXPECT_EQ(Apply(Transformer<TnxWideStringTransformerHub>(Chain{}), u"same"), u"same");
  // A null entry is passed over.
  EXPECT_EQ(Apply(Transformer<TnxWideStringTransformerHub>(Chain{nullptr}), u"same"), u"same");
}

}  // namespace
}  // namespace revurov
