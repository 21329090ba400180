// How many threads a histogram booster's fit keeps busy.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/parallel.hpp"

namespace torvo {

// A node's histograms split into groups of columns, and a split's partition is one walk on one
// thread, so past about one thread per two columns the extra threads mostly wait for the next task:
// on 100,000 to 1,000,000 rows of 5 to 10 columns each thread past that added its own CPU time while
// the fit barely sped up. Two at least, so that subtrees and leaves still grow side by side.
inline std::size_t fit_threads(std::size_t cols) {
  return std::min(pool_concurrency(), std::max<std::size_t>(2, (cols + 1) / 2));
}

}  // namespace torvo
