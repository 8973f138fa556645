// The position walk of the test datasets: a row index over aCount rows,
// -1 before the first and aCount after the last.
#pragma once

#include <cstdint>

#include "client/dataset_base/dataset.h"

namespace revurov::testing {

// Moves aPos as the fetch mode asks; grOK when it stands on a row.
inline TGetResult StepPosition(int32_t& aPos, int32_t aCount, TGetMode aMode) {
  switch (aMode) {
    case gmNext:
      if (aPos >= aCount - 1) {
        aPos = aCount;
        return grEOF;
      }
      ++aPos;
      break;
    case gmPrior:
      if (aPos <= 0) {
        aPos = -1;
        return grBOF;
      }
      --aPos;
      break;
    case gmCurrent:
      if (aPos < 0) return grBOF;
      if (aPos >= aCount) return grEOF;
      break;
  }
  return grOK;
}

}  // namespace revurov::testing
