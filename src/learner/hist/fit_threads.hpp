// How many threads a histogram booster's fit keeps busy.
#pragma once

#include <algorithm>
#include <cstddef>

#include "platform/parallel.hpp"

namespace torvo {

// A node's histograms split into groups of columns, and a split's partition is one walk on one
// thread: on 100,000 rows of 5 to 10 columns, each thread past about one per two columns added its
// own CPU time while the fit barely sped up. More rows feed more threads, one per `cells_per_thread`
// (rows times columns) of the data. Two at least, so that subtrees and leaves still grow side by side.
inline std::size_t fit_threads(std::size_t rows, std::size_t cols, std::size_t cells_per_thread) {
  const std::size_t by_columns = (cols + 1) / 2;
  const std::size_t by_cells = rows * cols / cells_per_thread;  // the matrix's own cell count: no overflow
  return std::min(pool_concurrency(), std::max({std::size_t{2}, by_columns, by_cells}));
}

}  // namespace torvo
