/*
 * Tests SearchSlots, which searches a slot range lo..hi through a compare callback, against an
 * answer built with std::lower_bound and std::upper_bound. The first test sweeps ranges of 0 to 70
 * keys, unique keys and runs of equal keys, every sought value and every TEqualGoes mode. The
 * second test checks that the overload taking a touch callback names only slots in range and
 * answers as the plain overload does.
 */
#include "index/bstar_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace revurov::bstar_node {
namespace {

struct TBStarNodeOutcome {
  bool found = false;
  uint32_t slot = 0;
  bool operator==(const TBStarNodeOutcome&) const = default;
};

// What a node search must answer over aKeys (ascending, runs allowed) placed
// at slots aLo ...
TBStarNodeOutcome BStarNodeExpected(const std::vector<int>& aKeys, int64_t aLo, int aSought, TEqualGoes aGoes) {
  const auto first = std::lower_bound(aKeys.begin(), aKeys.end(), aSought);
  const auto past = std::upper_bound(aKeys.begin(), aKeys.end(), aSought);
  // An absent key answers the slot of the first greater key, or lo + n when none is greater; for
  // keys 0, 2, 4 at lo 37, sought 3 gives slot 39.
  if (first == past) return {false, static_cast<uint32_t>(aLo + (first - aKeys.begin()))};
  // Right takes the last slot of an equal run, while Left and Stop take the first; for keys 0, 0,
  // 0, 2 and sought 0, Right gives index 2 and Left gives 0.
  const auto at = aGoes == TEqualGoes::Right ? past - 1 : first;
  return {true, static_cast<uint32_t>(aLo + (at - aKeys.begin()))};
}

TEST(BstarNodeSearchSlotsTest, AnswersTheEqualSlotItGoesToOrTheFirstGreater) {
  struct Case {
    const char* name;
    int64_t lo;
    int step;  // keys: i / step, so runs of equal keys for step > 1
  };
  const Case cases[] = {{"unique from 0", 0, 1}, {"unique from leaf's first slot", 37, 1}, {"runs of three", 3, 3}};
  for (const Case& c : cases) {
    for (int n = 0; n <= 70; ++n) {
      std::vector<int> keys(static_cast<size_t>(n));
      // Keys are even, so odd sought values fall between keys; step 3 gives 0, 0, 0, 2, 2, 2.
      for (int i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = 2 * (i / c.step);
      // With n of 0, hi is lo - 1, which is an empty range.
      const int64_t hi = c.lo + n - 1;
      for (int sought = -1; sought <= 2 * n + 1; ++sought) {
        for (TEqualGoes goes : {TEqualGoes::Stop, TEqualGoes::Left, TEqualGoes::Right}) {
          SCOPED_TRACE(testing::Message() << c.name << " n=" << n << " sought=" << sought << " goes="
                                          << static_cast<int>(goes));
          auto compare = [&](uint32_t aAt) {
            // A compare outside lo..hi would index keys out of bounds, so each slot asked for is
            // checked.
            EXPECT_GE(int64_t{aAt}, c.lo);
            EXPECT_LE(int64_t{aAt}, hi);
            const int key = keys[static_cast<size_t>(aAt - c.lo)];
            return sought < key ? -1 : (sought > key ? 1 : 0);
          };
          TBStarNodeOutcome got;
          got.found = SearchSlots(c.lo, hi, goes, compare, got.slot);
          const TBStarNodeOutcome expected = BStarNodeExpected(keys, c.lo, sought, goes);
          EXPECT_EQ(got.found, expected.found);
          // Stop may end on any equal slot, so only that slot's key is checked.
          if (goes == TEqualGoes::Stop && expected.found) {
            EXPECT_EQ(keys[static_cast<size_t>(got.slot - c.lo)], sought);
          } else {
            EXPECT_EQ(got.slot, expected.slot);
          }
        }
      }
    }
  }
}

// The search names slots to touch ahead of its compares; the caller turns
// each into an address through its node's offset table, so a slot outside
// the range would read past that table. Touching changes no answer.
TEST(BstarNodeSearchSlotsTest, TouchesOnlySlotsOfItsRangeAndAnswersAsWithout) {
  struct Case {
    const char* name;
    int64_t lo;
    int n;
  };
  const Case cases[] = {
      {"empty", 0, 0}, {"one slot", 0, 1}, {"two slots", 5, 2}, {"from 0", 0, 64}, {"from a leaf's first slot", 37, 33},
  };
  for (const Case& c : cases) {
    const int64_t hi = c.lo + c.n - 1;
    for (int sought = -1; sought <= 2 * c.n + 1; ++sought) {
      for (TEqualGoes goes : {TEqualGoes::Stop, TEqualGoes::Left, TEqualGoes::Right}) {
        SCOPED_TRACE(testing::Message() << c.name << " sought=" << sought << " goes=" << static_cast<int>(goes));
        auto compare = [&](uint32_t aAt) {
          // Keys are computed from the slot rather than read from a vector, so an out-of-range
          // touch is counted without any read.
          const int key = 2 * static_cast<int>(aAt - c.lo);
          return sought < key ? -1 : (sought > key ? 1 : 0);
        };
        int outside = 0;
        auto touch = [&](uint32_t aAt) {
          if (int64_t{aAt} < c.lo || int64_t{aAt} > hi) ++outside;
        };
        TBStarNodeOutcome touching;
        touching.found = SearchSlots(c.lo, hi, goes, compare, touch, touching.slot);
        TBStarNodeOutcome plain;
        plain.found = SearchSlots(c.lo, hi, goes, compare, plain.slot);
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(touching, plain);
      }
    }
  }
}

}  // namespace
}  // namespace revurov::bstar_node
