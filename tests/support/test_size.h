#pragma once
// Heavy runs (mutation sweeps, model tests) take a quick size by default and
// their full size under `./test.sh --long`, which sets REVUROV_LONG_TESTS=1.
// A crash sweep starts a process per cut, each several times slower under
// ThreadSanitizer: there it may take a lighter size still.
#include <cstdlib>
#include <cstring>

namespace revurov::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline bool LongTests() {
  const char* v = std::getenv("REVUROV_LONG_TESTS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

template <typename T>
inline T TestSize(T quick, T full) {
  return LongTests() ? full : quick;
}

// As above, with the size a ThreadSanitizer build takes when not --long.
template <typename T>
inline T TestSize(T quick, T full, T underThreadSanitizer) {
  if (LongTests()) return full;
  return kThreadSanitizer ? underThreadSanitizer : quick;
}

}  // namespace revurov::testing
