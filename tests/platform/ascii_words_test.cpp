#include "platform/ascii_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace revurov::platform {
namespace {

// Every length around the word size, and every byte at every place: the
// words overlap at the end, and the carries of a byte must not reach its
// neighbours.
constexpr size_t kLongest = 27;

TEST(AsciiWordsTest, IsAsciiBytesFindsAnyHighByteAnywhere) {
  for (size_t n = 0; n <= kLongest; ++n) {
    std::vector<uint8_t> bytes(n + 16, 0xFF);  // high bytes around the text
    uint8_t* text = bytes.data() + 8;
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
    EXPECT_TRUE(IsAsciiBytes(text, n)) << n;
    for (size_t at = 0; at < n; ++at) {
      for (const uint8_t high : {0x80, 0xC3, 0xFF}) {
        const uint8_t kept = text[at];
        text[at] = high;
        EXPECT_FALSE(IsAsciiBytes(text, n)) << n << " at " << at;
        text[at] = kept;
      }
      text[at] = 0x7F;
      EXPECT_TRUE(IsAsciiBytes(text, n)) << n << " at " << at;
      text[at] = 0;
      EXPECT_TRUE(IsAsciiBytes(text, n)) << n << " at " << at;
    }
  }
}

TEST(AsciiWordsTest, TheNameBytesAreThePrintableOnesButFourteen) {
  const std::string refused = "\"'*,/:;<=>?\\`|";
  for (unsigned c = 0; c < 0x100; ++c)
    EXPECT_EQ(IsAsciiNameByte(static_cast<uint8_t>(c)),
              c >= 0x20 && c <= 0x7E && refused.find(static_cast<char>(c)) == std::string::npos)
        << c;
}

// Every byte value at every place of texts of every length up to beyond
// two vectors, the others name bytes next to refused ones, with refused
// bytes around the text: the routine the build takes and the byte loop.
TEST(AsciiWordsTest, IsAsciiNameTextMatchesTheBytewiseDefinition) {
  using Routine = std::function<bool(const uint8_t*, size_t)>;
  const std::pair<const char*, Routine> routines[] = {
      {"taken", [](const uint8_t* p, size_t n) { return IsAsciiNameText(p, n); }},
      {"bytes", [](const uint8_t* p, size_t n) { return ascii_words_detail::NameBytesOneByOne(p, n); }},
  };
  // Name bytes next to refused ones, and letters, digits and '_' alone
  // (the routine tries those first).
  const std::string fillers[] = {"!#&()+-.09@AZ[]^_az{}~ ", "aZ09_zA9"};
  constexpr size_t kGuard = 16;
  for (const auto& [what, routine] : routines) {
    SCOPED_TRACE(what);
    for (const std::string& filler : fillers) {
      for (size_t n = 0; n <= 40; ++n) {
        std::vector<uint8_t> bytes(n + 2 * kGuard, ':');
        uint8_t* text = bytes.data() + kGuard;
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(filler[(i * 7) % filler.size()]);
        ASSERT_TRUE(routine(text, n)) << filler << " " << n;
        for (size_t at = 0; at < n; ++at) {
          const uint8_t kept = text[at];
          for (unsigned c = 0; c < 0x100; ++c) {
            text[at] = static_cast<uint8_t>(c);
            ASSERT_EQ(routine(text, n), IsAsciiNameByte(static_cast<uint8_t>(c)))
                << filler << " " << n << " at " << at << " byte " << c;
          }
          text[at] = kept;
        }
      }
    }
  }
}

using EachWord = std::function<void(size_t, uint64_t)>;
using WidenAndFold = std::function<bool(const uint8_t*, size_t, char16_t*, char*, const EachWord&)>;

void ExpectTheBytewiseDefinition(const WidenAndFold& aRoutine) {
  const auto fold = [](uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (size_t n = 0; n <= kLongest; ++n) {
    // Each ASCII byte at each place, the others a run across the letters'
    // edges ('@' 'A' 'Z' '[' '`' 'a' 'z' '{').
    const std::string filler = "@AZ[`az{";
    for (size_t at = 0; at < n; ++at) {
      for (unsigned c = 0; c < 0x80; ++c) {
        std::vector<uint8_t> in(n);
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(filler[(i * 5 + at) % filler.size()]);
        in[at] = static_cast<uint8_t>(c);
        // Guards on both sides of the outputs catch a stray write.
        std::u16string text(n + 8, u'#');
        std::string folded(n + 8, '#');
        std::vector<std::pair<size_t, uint64_t>> words;
        const bool printable = aRoutine(in.data(), n, text.data() + 4, folded.data() + 4,
                                        [&](size_t aAt, uint64_t aWord) { words.emplace_back(aAt, aWord); });
        // The words handed out: whole ones in order, then the last eight
        // bytes where they are not one; each as it now stands.
        std::vector<size_t> offsets;
        for (size_t i = 0; n >= 8 && i + 8 <= n; i += 8) offsets.push_back(i);
        if (n >= 8 && n % 8 != 0) offsets.push_back(n - 8);
        ASSERT_EQ(words.size(), offsets.size()) << n;
        for (size_t w = 0; w < words.size(); ++w) {
          ASSERT_EQ(words[w].first, offsets[w]) << n;
          ASSERT_EQ(words[w].second, LoadU64(folded.data() + 4 + offsets[w])) << n;
        }
        bool expectPrintable = true;
        for (size_t i = 0; i < n; ++i) {
          expectPrintable &= in[i] >= 0x20 && in[i] <= 0x7E;
          ASSERT_EQ(text[4 + i], in[i]) << n << " at " << at << " byte " << c;
          ASSERT_EQ(folded[4 + i], fold(in[i])) << n << " at " << at << " byte " << c;
        }
        ASSERT_EQ(printable, expectPrintable) << n << " at " << at << " byte " << c;
        ASSERT_EQ(text.substr(0, 4), u"####");
        ASSERT_EQ(text.substr(4 + n), u"####");
        ASSERT_EQ(folded.substr(0, 4), "####");
        ASSERT_EQ(folded.substr(4 + n), "####");
      }
    }
  }
}

// The routine the build takes, and each word loop of its own (from eight
// bytes on), whichever the build takes.
TEST(AsciiWordsTest, WidenAndFoldAsciiMatchesTheBytewiseDefinition) {
  struct Routine {
    const char* what;
    WidenAndFold run;
  };
  std::vector<Routine> routines = {
      {"taken", [](const uint8_t* p, size_t n, char16_t* t, char* f, const EachWord& e) {
         return WidenAndFoldAscii(p, n, t, f, e);
       }},
      {"words", [](const uint8_t* p, size_t n, char16_t* t, char* f, const EachWord& e) {
         return n < 8 ? WidenAndFoldAscii(p, n, t, f, e) : ascii_words_detail::WidenAndFoldWords(p, n, t, f, e);
       }},
  };
  // Without a folded copy: the same text, words and answer. The copy the
  // check wants is made here from the words handed out (from eight bytes
  // on), so they are checked as ever.
  routines.push_back({"no copy", [](const uint8_t* p, size_t n, char16_t* t, char* f, const EachWord& e) {
                        const bool printable = WidenAndFoldAscii(p, n, t, nullptr, [&](size_t aAt, uint64_t aWord) {
                          StoreU64(f + aAt, aWord);
                          e(aAt, aWord);
                        });
                        for (size_t i = 0; n < 8 && i < n; ++i) f[i] = FoldAsciiLetter(p[i]);
                        return printable;
                      }});
#if defined(__SSE2__)
  routines.push_back({"vectors", [](const uint8_t* p, size_t n, char16_t* t, char* f, const EachWord& e) {
                        return n < 8 ? WidenAndFoldAscii(p, n, t, f, e)
                                     : ascii_words_detail::WidenAndFoldVectors(p, n, t, f, e);
                      }});
#endif
  for (const Routine& routine : routines) {
    SCOPED_TRACE(routine.what);
    ExpectTheBytewiseDefinition(routine.run);
  }
}

}  // namespace
}  // namespace revurov::platform
