#include "meta/cost_sensitive.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace torvo {

namespace {

std::string row_lengths(const CostMatrix& cost) {
  std::string out = "[";
  for (std::size_t i = 0; i < cost.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(cost[i].size());
  }
  return out + "]";
}

Status check_shape(const CostMatrix& cost, std::size_t k) {
  bool square = cost.size() == k;
  for (const auto& row : cost) square = square && row.size() == k;
  if (square) return ok_status();
  const std::string kt = std::to_string(k);
  return TorvoError::invalid_parameter("cost matrix must be " + kt + "x" + kt + " (task has " + kt +
                                       " classes), got " + std::to_string(cost.size()) + " rows of lengths " +
                                       row_lengths(cost));
}

// A NaN cost would make every expected cost in its column NaN wherever its class is possible;
// infinities are meaningful (a forbidden or a free label) and stay.
Status check_no_nan(const CostMatrix& cost) {
  for (std::size_t i = 0; i < cost.size(); ++i)
    for (std::size_t j = 0; j < cost[i].size(); ++j)
      if (std::isnan(cost[i][j]))
        return TorvoError::invalid_parameter("cost matrix entry [" + std::to_string(i) + "][" + std::to_string(j) +
                                             "] is NaN; costs must be numbers (inf is allowed)");
  return ok_status();
}

}  // namespace

std::uint64_t least_cost_class(const CostMatrix& cost, std::span<const double> probabilities) {
  const std::size_t k = cost.size();
  auto expected_cost = [&](std::size_t j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const double p = i < probabilities.size() ? probabilities[i] : 0.0;
      // An impossible class adds nothing, whatever its cost: 0 x inf must not poison the sum. For a
      // finite cost the skipped term is a signed zero, which would leave the sum unchanged anyway.
      if (p != 0.0) sum += p * cost[i][j];
    }
    return sum;
  };
  if (k <= 1) return 0;
  // A NaN expected cost (inf - inf, or a NaN probability) is never chosen, not even for class 0.
  std::uint64_t best = 0;
  double lowest = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t j = 0; j < k; ++j) {
    const double e = expected_cost(j);
    if (e < lowest || (std::isnan(lowest) && !std::isnan(e))) {
      lowest = e;
      best = j;
    }
  }
  return best;
}

Result<TrainedModelPtr> CostSensitiveClassifier::train_classif(const ClassificationTask& task) const {
  if (auto refusal = reject_sample_weights("CostSensitiveClassifier", task)) return *refusal;
  TORVO_TRY(check_shape(cost_matrix, task.n_classes()));
  TORVO_TRY(check_no_nan(cost_matrix));
  TORVO_TRY_ASSIGN(LearnerPtr learner, base());
  TORVO_TRY_ASSIGN(TrainedModelPtr model, learner->train_classif(task));
  return TrainedModelPtr(std::make_unique<TrainedCostSensitiveClassifier>(cost_matrix, std::move(model)));
}

LearnerCapabilities CostSensitiveClassifier::properties() const {
  LearnerCapabilities caps;
  caps.supports_classification = true;
  caps.supports_proba = true;
  caps.provides_feature_importance = true;
  return caps;
}

Result<Prediction> TrainedCostSensitiveClassifier::predict(const Matrix& x) const {
  TORVO_TRY_ASSIGN(Prediction base, model_->predict(x));
  auto* c = std::get_if<ClassificationPrediction>(&base);
  if (c == nullptr)
    return TorvoError::incompatible_prediction("CostSensitiveClassifier requires classification predictions");
  if (!c->probabilities)
    return TorvoError::incompatible_prediction(
        "CostSensitiveClassifier requires a base learner that produces probabilities (e.g. logistic_regression, "
        "random_forest, gaussian_nb)");
  const Matrix& probs = *c->probabilities;
  c->predicted.assign(probs.rows(), 0);
  for (std::size_t r = 0; r < probs.rows(); ++r) c->predicted[r] = least_cost_class(cost_matrix_, probs.row(r));
  return base;
}

}  // namespace torvo
