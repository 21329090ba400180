// The leaf-wise booster's per-round sampling: rows, columns, and gradient-based one-side sampling
// (keep the rows of largest absolute gradient, draw a share of the rest and weight them up). Every
// draw goes through the fit's generator's shuffle, so equal seeds give equal selections.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/random_stream.hpp"

namespace torvo {

// The first max(ceil(fraction * n), 1) entries of a shuffle of 0..n-1, ascending, when fraction < 1
// (the whole list is shuffled, when n >= 2); otherwise 0..n-1 without drawing. Columns likewise.
std::vector<std::size_t> lgb_sample_indices(RandomStream& stream, std::size_t n, double fraction);

struct GossSample {
  std::vector<std::size_t> rows;  // top rows (largest |g| first), then the drawn ones
  std::vector<double> weights;    // one per task row: 1.0 top, (m - top) / other drawn, 0 unselected
};

// `n_rows` is the task's row count (the length of `weights`); `grad` has one entry per task row.
GossSample goss_sample(std::span<const double> grad, std::vector<std::size_t> rows, std::size_t n_rows,
                       RandomStream& stream, double top_rate, double other_rate);

}  // namespace torvo
