/*
 * Computes a split conformal half-width from calibration residuals and turns it into symmetric
 * intervals. The residuals are sorted with NaNs last, and the k-th smallest becomes q, which
 * intervals() then subtracts from and adds to each prediction.
 */
#include "conformal/split_conformal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/nan_last.hpp"
#include "platform/number_text.hpp"
#include "platform/saturating.hpp"

namespace torvo {

Result<double> SplitConformal::calibrate_from_predictions(std::span<const double> predictions,
                                                          std::span<const double> truth, double alpha) {
  // Written as a negated range test so that a NaN alpha is refused as well.
  if (!(alpha > 0.0 && alpha < 1.0)) {
    return TorvoError::invalid_parameter("conformal alpha must be in (0, 1), got " + number_text(alpha));
  }
  if (truth.empty()) return TorvoError::empty_dataset();
  if (predictions.size() != truth.size()) return TorvoError::dimension_mismatch(truth.size(), predictions.size());

  std::vector<double> residuals(truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) residuals[i] = std::fabs(predictions[i] - truth[i]);
  // A NaN residual (a NaN prediction or truth) counts as the largest: the interval can only widen,
  // which keeps the coverage guarantee.
  std::stable_sort(residuals.begin(), residuals.end(), nan_last_less);

  const auto n = static_cast<std::uint64_t>(residuals.size());
  // For example, alpha 0.5 with n 4 gives 0.5 * 5 = 2.5, so k is 3. Alpha 0.25 with n 2 gives 0.75
  // * 3 = 2.25, so k is 3 > 2 and the result is infinite.
  const std::uint64_t k = saturating_ceil_u64((1.0 - alpha) * (static_cast<double>(n) + 1.0));
  if (k > n) return std::numeric_limits<double>::infinity();
  // alpha < 1 makes k at least 1.
  return residuals[static_cast<std::size_t>(k - 1)];
}

// q is used as given: an infinite q from calibration gives infinite bounds on both sides.
ConformalIntervals SplitConformal::intervals(std::span<const double> predictions, double q) {
  ConformalIntervals out;
  out.lower.resize(predictions.size());
  out.upper.resize(predictions.size());
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    out.lower[i] = predictions[i] - q;
    out.upper[i] = predictions[i] + q;
  }
  return out;
}

}  // namespace torvo
