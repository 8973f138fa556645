#include "platform/ascii_words.h"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace revurov::platform
