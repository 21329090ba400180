// Per-row helpers of the boosting loops: parallel row blocks and the monitored losses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "platform/parallel.hpp"

namespace torvo {

inline constexpr std::size_t kBoostRowBlock = 2048;

// f(i) for every row, in parallel blocks; each row's result is computed alone, so the thread count
// never changes a bit.
template <class F>
void for_rows(std::size_t n, F&& f) {
  if (n <= kBoostRowBlock) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  parallel_run(
      (n + kBoostRowBlock - 1) / kBoostRowBlock,
      [&](std::size_t b) {
        const std::size_t hi = std::min(n, (b + 1) * kBoostRowBlock);
        for (std::size_t i = b * kBoostRowBlock; i < hi; ++i) f(i);
      },
      Grain::Fine);
}

inline double sigmoid(double f) { return 1.0 / (1.0 + std::exp(-f)); }

// The log loss of a raw binary score, its probability clipped to [1e-15, 1 - 1e-15].
inline double binary_log_loss(double f, double y) {
  const double q = std::min(std::max(sigmoid(f), 1e-15), 0.999999999999999);
  return -(y * std::log(q) + (1.0 - y) * std::log(1.0 - q));
}

// Mean of loss(i) over n rows in row order, or the weighted mean (weights floored at 1e-12 in sum).
template <class Loss>
double mean_loss(std::size_t n, const std::vector<double>* weights, Loss&& loss) {
  if (weights != nullptr) {
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < n; ++i) num += (*weights)[i] * loss(i);
    for (std::size_t i = 0; i < n; ++i) den += (*weights)[i];
    return num / std::max(den, 1e-12);
  }
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += loss(i);
  return s / static_cast<double>(n);
}

}  // namespace torvo
