/*
 * Looks up capability flags by learner identifier, gives the default refusals for task kinds and
 * sample weights a learner does not support, and provides two numeric helpers: importance
 * normalisation and a softmax.
 */
#include "learner/learner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "learner/capability_rows.hpp"

namespace torvo {

namespace {

using capability_rows::kCapabilities;

// Evaluated at compile time, copying each row's id in row order, so registry_learner_ids can
// return a span over a fixed array.
constexpr std::array<std::string_view, std::size(kCapabilities)> make_ids() {
  std::array<std::string_view, std::size(kCapabilities)> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = kCapabilities[i].id;
  return ids;
}
constexpr auto kIds = make_ids();

}  // namespace

std::optional<LearnerCapabilities> capabilities_for(std::string_view id) {
  // A linear scan in which the first row with a matching id wins.
  for (const auto& row : kCapabilities)
    if (row.id == id) return row.flags;
  return std::nullopt;
}

std::span<const std::string_view> registry_learner_ids() { return kIds; }

// Learners override only the kinds they support; the others reach this refusal, which names the
// learner's id.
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
  // Dividing by a zero sum would give NaN shares, so none are returned; raw {1, 3} gives shares
  // 0.25 and 0.75.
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
  // NaN scores are skipped when finding the maximum; subtracting it keeps every exponent at most
  // 0, so {1000, 1001} gives e^−1 and 1, shares about 0.269 and 0.731, without overflow.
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
