// MAE, RMSE, R² and MAPE.
#include <algorithm>
#include <cmath>

#include "measure/measure.hpp"
#include "measure/measure_values.hpp"

namespace torvo {

namespace {

template <class F>
Result<double> score_values(const Prediction& prediction, const char* refusal, F formula) {
  const auto* r = std::get_if<RegressionPrediction>(&prediction);
  // A non-regression prediction and a missing truth both get the same refusal text.
  if (r == nullptr || !r->truth) return TorvoError::incompatible_prediction(refusal);
  return formula(ValueSpan(r->predicted), ValueSpan(*r->truth));
}

}  // namespace

double mae_value(ValueSpan predicted, ValueSpan truth) {
  // Only the first n pairs are summed, but the divisor is predicted.size(). Predictions beyond the
  // truth therefore lower the mean, and an empty prediction gives NaN.
  const std::size_t n = std::min(predicted.size(), truth.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) sum += std::fabs(predicted[i] - truth[i]);
  return sum / static_cast<double>(predicted.size());
}

double rmse_value(ValueSpan predicted, ValueSpan truth) {
  const std::size_t n = std::min(predicted.size(), truth.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = predicted[i] - truth[i];
    sum += d * d;
  }
  // This uses the same divisor as MAE, taken before the square root. For errors [1, 3] the result
  // is sqrt(10/2) ≈ 2.236.
  return std::sqrt(sum / static_cast<double>(predicted.size()));
}

double r_squared_value(ValueSpan predicted, ValueSpan truth) {
  double total = -0.0;
  // The mean and ss_tot use every truth value, while ss_res only covers the first n pairs.
  for (double t : truth) total += t;
  const double mean = total / static_cast<double>(truth.size());
  const std::size_t n = std::min(predicted.size(), truth.size());
  double ss_res = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = truth[i] - predicted[i];
    ss_res += d * d;
  }
  double ss_tot = -0.0;
  for (double t : truth) {
    const double d = t - mean;
    ss_tot += d * d;
  }
  // A constant truth, such as [3, 3], gives ss_tot 0 and the result 0.0 instead of a division by
  // zero. A NaN ss_tot also fails the test and gives 0.0.
  return ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
}

double mape_value(ValueSpan predicted, ValueSpan truth) {
  const std::size_t n = std::min(predicted.size(), truth.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows with a (near) zero truth add nothing but still count in the divisor.
    if (std::fabs(truth[i]) > kMachineEpsilon) sum += std::fabs((predicted[i] - truth[i]) / truth[i]);
  }
  // Unlike MAE, the divisor is truth.size(). For truth [0, 2] and prediction [1, 3], the zero row
  // adds nothing, so the result is 0.5 / 2 = 0.25.
  return sum / static_cast<double>(truth.size());
}

Result<double> Mae::score(const Prediction& p) const {
  return score_values(p, "MAE requires regression prediction with truth",
                      [](ValueSpan a, ValueSpan b) -> Result<double> { return mae_value(a, b); });
}
Result<double> Rmse::score(const Prediction& p) const {
  return score_values(p, "RMSE requires regression prediction with truth",
                      [](ValueSpan a, ValueSpan b) -> Result<double> { return rmse_value(a, b); });
}
Result<double> RSquared::score(const Prediction& p) const {
  return score_values(p, "R\u00b2 requires regression prediction with truth",
                      [](ValueSpan a, ValueSpan b) -> Result<double> { return r_squared_value(a, b); });
}
Result<double> Mape::score(const Prediction& p) const {
  return score_values(p, "MAPE requires regression prediction with truth",
                      [](ValueSpan a, ValueSpan b) -> Result<double> { return mape_value(a, b); });
}

}  // namespace torvo
