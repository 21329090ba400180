/*
 * Implements the helpers that the meta-learners share, as free functions with no state of their
 * own. An estimator calls validate_causal_inputs first, then selects one arm's data with
 * rows_with_arm and values_at, and trains each role through train_regressor or train_classifier.
 * It finishes with effects_from or finite_effects, which both average through average_effect.
 * Overflow on large outcomes is reported in two ways: non_finite_effect checks values computed
 * directly, and outcome_scale_refusal rewrites a base learner's own overflow error so that it
 * names the meta-learner and y.
 */
#include "causal/meta_learners/causal_inputs.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "learner/finite_fit.hpp"
#include "platform/number_text.hpp"

namespace torvo {

Status validate_causal_inputs(const Matrix& x, std::span<const std::uint64_t> treatment,
                              std::span<const double> outcome) {
  if (x.rows() != treatment.size()) return TorvoError::dimension_mismatch(x.rows(), treatment.size());
  if (treatment.size() != outcome.size()) return TorvoError::dimension_mismatch(treatment.size(), outcome.size());
  bool has_control = false;
  bool has_treated = false;
  for (std::uint64_t arm : treatment) {
    // The loop stops at the first arm above 1, so a bad label is reported even after both arms
    // have been seen.
    if (arm > 1) return TorvoError::invalid_parameter("treatment must be binary (0 = control, 1 = treated)");
    (arm == 0 ? has_control : has_treated) = true;
  }
  if (!has_control || !has_treated) {
    return TorvoError::invalid_parameter("need at least one control (treatment=0) and one treated (treatment=1) unit");
  }
  return ok_status();
}

Status check_propensity_clip(double clip) {
  // A NaN clip fails this comparison and is refused; a clip of exactly 0.5 passes and clamps every
  // propensity to 0.5.
  if (clip <= 0.5) return ok_status();
  return TorvoError::invalid_parameter("propensity_clip must be a number no greater than 0.5, got " +
                                       number_text(clip));
}

double average_effect(std::span<const double> effects) {
  const double count = static_cast<double>(effects.size());
  // Starting from -0.0 keeps a sum of all -0.0 effects at negative zero, which 0.0 + -0.0 would
  // turn into +0.0. An empty span gives -0.0 / 0, which is NaN.
  double sum = -0.0;
  for (double e : effects) sum += e;
  // Only an infinite sum takes the slower path, and a NaN sum is returned as it is. For two
  // effects of 1e308 the sum is inf, so each effect contributes 5e307 and the result is 1e308.
  if (!std::isinf(sum)) return sum / count;
  double shares = -0.0;
  for (double e : effects) shares += e / count;
  return shares;
}

std::vector<std::size_t> rows_with_arm(std::span<const std::uint64_t> treatment, std::uint64_t arm) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < treatment.size(); ++i) {
    if (treatment[i] == arm) rows.push_back(i);
  }
  return rows;
}

std::vector<double> values_at(std::span<const double> values, std::span<const std::size_t> rows) {
  std::vector<double> out(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) out[j] = values[rows[j]];
  return out;
}

Result<TrainedModelPtr> train_regressor(const LearnerFactory& factory, const RegressionTask& task) {
  TORVO_TRY_ASSIGN(const LearnerPtr learner, factory());
  return learner->train_regress(task);
}

Result<TrainedModelPtr> train_classifier(const LearnerFactory& factory, const ClassificationTask& task) {
  TORVO_TRY_ASSIGN(const LearnerPtr learner, factory());
  return learner->train_classif(task);
}

std::optional<std::vector<double>> regression_values(Prediction&& prediction) {
  auto* regression = std::get_if<RegressionPrediction>(&prediction);
  if (regression == nullptr) return std::nullopt;
  return std::move(regression->predicted);
}

Result<MetaLearnerResult> effects_from(const TrainedModel& effect_model, const Matrix& x, std::string_view refusal) {
  TORVO_TRY_ASSIGN(Prediction prediction, effect_model.predict(x));
  std::optional<std::vector<double>> cate = regression_values(std::move(prediction));
  if (!cate) return TorvoError::invalid_parameter(std::string(refusal));
  MetaLearnerResult result;
  result.cate = std::move(*cate);
  result.ate = average_effect(result.cate);
  return result;
}

std::vector<double> difference(std::span<const double> a, std::span<const double> b) {
  // Lengths that differ are not refused; the extra entries of the longer span are dropped.
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
  return out;
}

std::optional<TorvoError> non_finite_effect(std::string_view learner, std::string_view what,
                                            std::span<const double> values, std::span<const std::size_t> units,
                                            std::span<const double> y) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    // When units are given, position i reports units[i], so a caller that checks a subset of rows
    // still names each row's index in the full data.
    const std::size_t unit = units.empty() ? i : units[i];
    return TorvoError::non_finite_parameters(std::string(learner) + ": the " + std::string(what) + " of unit " +
                                             std::to_string(unit) +
                                             " would not be finite: training overflows on outcomes as large as " +
                                             scale_text(y) + "; rescale y");
  }
  return std::nullopt;
}

TorvoError outcome_scale_refusal(std::string_view learner, std::span<const double> y, TorvoError error) {
  constexpr std::string_view kTargetScale = "training overflows on targets as large as ";
  // The match is on the message text, so a base learner's refusal is recognised only while its
  // wording contains kTargetScale exactly.
  if (!error.is_non_finite_fit() || error.text().find(kTargetScale) == std::string::npos) return error;
  return TorvoError::non_finite_parameters(std::string(learner) +
                                           ": training a base learner overflows on outcomes as large as " +
                                           scale_text(y) + "; rescale y");
}

Result<MetaLearnerResult> finite_effects(std::string_view learner, std::vector<double> cate, std::span<const double> y) {
  // The empty units span makes each position its own unit number.
  if (auto refusal = non_finite_effect(learner, "effect", cate, {}, y)) return std::move(*refusal);
  MetaLearnerResult result;
  result.cate = std::move(cate);
  result.ate = average_effect(result.cate);
  return result;
}

}  // namespace torvo
