// Split conformal calibration: the half-width of symmetric prediction intervals with marginal
// coverage 1 - alpha, from absolute residuals on a held-out calibration set.
#pragma once

#include <span>
#include <vector>

#include "error.hpp"

namespace torvo {

struct ConformalIntervals {
  std::vector<double> lower;
  std::vector<double> upper;
};

class SplitConformal {
 public:
  // The half-width q: the k-th smallest residual |prediction - truth| with
  // k = ceil((1 - alpha) * (n + 1)), or +inf when k > n (too few pairs for a finite guarantee).
  static Result<double> calibrate_from_predictions(std::span<const double> predictions,
                                                   std::span<const double> truth, double alpha);

  // [v - q, v + q] for every point prediction v.
  static ConformalIntervals intervals(std::span<const double> predictions, double q);
};

}  // namespace torvo
