#pragma once
// Heavy runs (mutation sweeps, model tests) take a quick size by default and
// their full size under `./test.sh --long`, which sets REVUROV_LONG_TESTS=1.
// A crash sweep starts a process per cut, and under a sanitizer every start
// costs a great deal (AddressSanitizer registers every global of the test
// binary, ThreadSanitizer maps its shadow): there it may take a lighter
// size still.
#include <cstdlib>
#include <cstring>

namespace revurov::testing {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif
#else
inline constexpr bool kSanitizer = false;
#endif

inline bool LongTests() {
  const char* v = std::getenv("REVUROV_LONG_TESTS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

template <typename T>
inline T TestSize(T quick, T full) {
  return LongTests() ? full : quick;
}

// As above, with the size a sanitizer build takes when not --long.
template <typename T>
inline T TestSize(T quick, T full, T underSanitizer) {
  if (LongTests()) return full;
  return kSanitizer ? underSanitizer : quick;
}

}  // namespace revurov::testing
