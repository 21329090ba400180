#include "learner/learner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace torvo {

namespace {

struct CapabilityRow {
  std::string_view id;
  LearnerCapabilities flags;
};

constexpr LearnerCapabilities caps(int c, int r, int w, int p, int n, int k, int i, int s) {
  return {c != 0, r != 0, w != 0, p != 0, n != 0, k != 0, i != 0, s != 0};
}

// Alphabetical: also the order of the registry's identifiers.
constexpr std::array<CapabilityRow, 27> kCapabilities = {{
    {"adaboost", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"adaptive_random_forest", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"catboost", caps(1, 1, 1, 1, 1, 1, 1, 1)},
    {"decision_tree", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"deep_forest", caps(1, 0, 0, 1, 0, 0, 0, 0)},
    {"ebm", caps(1, 1, 0, 1, 0, 0, 1, 1)},
    {"elastic_net", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"elm", caps(1, 1, 1, 1, 0, 0, 0, 1)},
    {"extra_trees", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"gaussian_nb", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"gradient_boosting", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"hoeffding_tree", caps(1, 0, 0, 1, 0, 0, 0, 1)},
    {"knn", caps(1, 1, 0, 1, 0, 0, 0, 1)},
    {"lasso", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"lightgbm", caps(1, 1, 1, 1, 1, 1, 1, 1)},
    {"linear_regression", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"linear_svm", caps(1, 0, 0, 1, 0, 0, 1, 1)},
    {"logistic_regression", caps(1, 0, 1, 1, 0, 0, 1, 1)},
    {"mondrian_forest", caps(1, 1, 0, 1, 0, 0, 0, 1)},
    {"mondrian_tree", caps(1, 1, 0, 1, 0, 0, 0, 1)},
    {"oblique_forest", caps(1, 1, 0, 1, 0, 0, 1, 1)},
    {"oblique_tree", caps(1, 1, 0, 1, 0, 0, 1, 1)},
    {"quantile_forest", caps(0, 1, 0, 0, 0, 0, 1, 1)},
    {"quantile_gb", caps(0, 1, 0, 0, 0, 0, 0, 1)},
    {"random_forest", caps(1, 1, 1, 1, 0, 0, 1, 1)},
    {"ridge", caps(0, 1, 1, 0, 0, 0, 1, 1)},
    {"xgboost", caps(1, 1, 1, 1, 1, 1, 1, 1)},
}};

constexpr std::array<std::string_view, 27> make_ids() {
  std::array<std::string_view, 27> ids{};
  for (std::size_t i = 0; i < kCapabilities.size(); ++i) ids[i] = kCapabilities[i].id;
  return ids;
}
constexpr std::array<std::string_view, 27> kIds = make_ids();

}  // namespace

std::optional<LearnerCapabilities> capabilities_for(std::string_view id) {
  for (const auto& row : kCapabilities)
    if (row.id == id) return row.flags;
  return std::nullopt;
}

std::span<const std::string_view> registry_learner_ids() { return kIds; }

Result<TrainedModelPtr> Learner::train_classif(const ClassificationTask&) const {
  return TorvoError::invalid_parameter(std::string(id()) + " does not support classification");
}

Result<TrainedModelPtr> Learner::train_regress(const RegressionTask&) const {
  return TorvoError::invalid_parameter(std::string(id()) + " does not support regression");
}

std::optional<TorvoError> reject_sample_weights(std::string_view type_name, const Task& task) {
  if (!task.weights()) return std::nullopt;
  return TorvoError::invalid_parameter(std::string(type_name) +
                                       " does not support sample weights yet; remove sample_weight or use a "
                                       "weight-aware learner");
}

std::optional<FeatureImportanceList> normalized_importance(const std::vector<std::string>& names,
                                                           std::span<const double> raw) {
  if (raw.empty()) return std::nullopt;
  double total = 0.0;
  for (double v : raw) total += v;
  if (total == 0.0) return std::nullopt;
  // Pairs up to the shorter list: a record read from a file may hold fewer names.
  const std::size_t count = std::min(names.size(), raw.size());
  FeatureImportanceList out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(names[i], raw[i] / total);
  return out;
}

std::vector<double> softmax(std::span<const double> scores) {
  std::vector<double> out(scores.size());
  if (scores.empty()) return out;
  double m = -std::numeric_limits<double>::infinity();
  for (double s : scores)
    if (!std::isnan(s) && s > m) m = s;
  double sum = 0.0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    out[i] = std::exp(scores[i] - m);
    sum += out[i];
  }
  for (double& p : out) p /= sum;
  return out;
}

}  // namespace torvo
