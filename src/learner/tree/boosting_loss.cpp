/*
 * Computes the starting scores and per-row residuals and curvatures of the squared-error, binary
 * log and softmax log losses. SoftmaxLogLoss caches the round's row probabilities in start_round,
 * and its gradients read that cache.
 */
#include "learner/tree/boosting_loss.hpp"

#include <algorithm>
#include <cmath>

#include "learner/learner.hpp"

namespace torvo {

namespace {

// This floor keeps Newton leaf denominators from reaching zero when a probability saturates at 0
// or 1.
constexpr double kMinCurvature = 1e-15;
// This floor keeps the log finite when every label is 1 in the binary loss or when a class is
// absent in softmax.
constexpr double kMinShare = 1e-15;

}  // namespace

// For s = −1000, exp returns infinity and the result is 0 rather than NaN.
double sigmoid(double s) { return 1.0 / (std::exp(-s) + 1.0); }

std::vector<double> SquaredErrorLoss::initial_scores(std::span<const double> weights) const {
  const std::size_t n = y_.size();
  if (!weights.empty()) {
    double weighted_sum = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      weighted_sum += weights[i] * y_[i];
      total += weights[i];
    }
    return {weighted_sum / total};
  }
  double sum = 0.0;
  for (double v : y_) sum += v;
  return {sum / static_cast<double>(n)};
}

void SquaredErrorLoss::gradients(std::size_t, std::span<const double> scores, std::span<double> residual,
                                 std::span<double>) const {
  // The curvature is unused, because this loss takes no Newton step.
  for (std::size_t i = 0; i < y_.size(); ++i) residual[i] = y_[i] - scores[i];
}

std::vector<double> BinaryLogLoss::initial_scores(std::span<const double> weights) const {
  const std::size_t n = labels_.size();
  double positive = 0.0;
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights.empty() ? 1.0 : weights[i];
    if (labels_[i] == 1) positive += w;
    total += w;
  }
  // For example, 30 positives out of 100 rows give q = 0.3 and a start of log(0.3/0.7) ≈ −0.847.
  const double q = weights.empty() ? positive / static_cast<double>(n) : positive / total;
  return {std::log(q / std::max(1.0 - q, kMinShare))};
}

void BinaryLogLoss::gradients(std::size_t, std::span<const double> scores, std::span<double> residual,
                              std::span<double> curvature) const {
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const double s = sigmoid(scores[i]);
    residual[i] = static_cast<double>(labels_[i]) - s;
    // p(1 − p) peaks at 0.25 when the score is 0.
    curvature[i] = std::max((1.0 - s) * s, kMinCurvature);
  }
}

std::vector<double> SoftmaxLogLoss::initial_scores(std::span<const double> weights) const {
  const std::size_t n = labels_.size();
  std::vector<double> share(k_count_, 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights.empty() ? 1.0 : weights[i];
    // Each label must be below k_count_.
    share[labels_[i]] += w;
    total += w;
  }
  const double denominator = weights.empty() ? static_cast<double>(n) : total;
  std::vector<double> initial(k_count_);
  for (std::size_t k = 0; k < k_count_; ++k) initial[k] = std::log(std::max(share[k] / denominator, kMinShare));
  return initial;
}

void SoftmaxLogLoss::start_round(std::span<const double> scores) {
  const std::size_t n = labels_.size();
  proba_.resize(n * k_count_);
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = softmax(scores.subspan(i * k_count_, k_count_));
    std::copy(p.begin(), p.end(), proba_.begin() + static_cast<std::ptrdiff_t>(i * k_count_));
  }
}

void SoftmaxLogLoss::gradients(std::size_t k, std::span<const double>, std::span<double> residual,
                               std::span<double> curvature) const {
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    // The scores argument is ignored; probabilities come from the cache start_round filled.
    const double pk = proba_[i * k_count_ + k];
    residual[i] = (labels_[i] == k ? 1.0 : 0.0) - pk;
    curvature[i] = std::max((1.0 - pk) * pk, kMinCurvature);
  }
}

}  // namespace torvo
