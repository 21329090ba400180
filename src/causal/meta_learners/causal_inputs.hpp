// What the causal meta-learners share: the input check every estimate starts with, the propensity
// clip check, the average effect, the rows of one arm, the one-model fit of a role and the effects
// read from an effect model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "causal/meta_learners/meta_learner_result.hpp"
#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

// In this order: x's rows against the treatment length, the treatment length against the outcome
// length (DimensionMismatch); an arm above 1; a treatment without both arms (InvalidParameter).
Status validate_causal_inputs(const Matrix& x, std::span<const std::uint64_t> treatment,
                              std::span<const double> outcome);

// Propensities are clamped to [clip, 1 - clip], an interval only for a clip of at most 0.5 (NaN
// gives none): InvalidParameter otherwise. Negative clips widen the interval and are allowed.
Status check_propensity_clip(double clip);

// The sum in row order from -0.0, divided by the count; where that sum overflows, the sum of the
// effects each divided by the count (their mean is finite where they all are).
double average_effect(std::span<const double> effects);

// The indices with the given arm, ascending.
std::vector<std::size_t> rows_with_arm(std::span<const std::uint64_t> treatment, std::uint64_t arm);

// The values at `rows`, in that order.
std::vector<double> values_at(std::span<const double> values, std::span<const std::size_t> rows);

// A fresh learner from the factory trained on the regression task; the learner is released once
// its model is trained.
Result<TrainedModelPtr> train_regressor(const LearnerFactory& factory, const RegressionTask& task);

// The same for a classification task.
Result<TrainedModelPtr> train_classifier(const LearnerFactory& factory, const ClassificationTask& task);

// The predicted values of a regression prediction; nothing for a classification prediction.
std::optional<std::vector<double>> regression_values(Prediction&& prediction);

// The effect model's predictions on x as the per-unit effects, with their average; `refusal`
// (InvalidParameter) when the prediction is not a regression one.
Result<MetaLearnerResult> effects_from(const TrainedModel& effect_model, const Matrix& x, std::string_view refusal);

// Entry i is a[i] - b[i], over the shorter length.
std::vector<double> difference(std::span<const double> a, std::span<const double> b);

// Outcomes near the float limit overflow the differences the learners form from them. The first of
// `values` that is not finite, as InvalidParameter "{learner}: the {what} of unit {unit} would not be
// finite: training overflows on outcomes as large as {largest |y|}; rescale y", where `units` maps a
// position to its unit (empty: the position is the unit); nothing when every value is finite.
std::optional<TorvoError> non_finite_effect(std::string_view learner, std::string_view what,
                                            std::span<const double> values, std::span<const std::size_t> units,
                                            std::span<const double> y);

// A base learner trained on the outcomes (or on values formed from them) refuses targets whose
// training sums would overflow; restated as the learner's own refusal, InvalidParameter "{learner}:
// training a base learner overflows on outcomes as large as {largest |y|}; rescale y". Any other
// error, and success, pass unchanged.
TorvoError outcome_scale_refusal(std::string_view learner, std::span<const double> y, TorvoError error);
template <class T>
Result<T> outcome_scale(std::string_view learner, std::span<const double> y, Result<T> result) {
  if (result.ok()) return result;
  return outcome_scale_refusal(learner, y, std::move(result).error());
}

// The effects with their average, or the refusal of the first effect that is not finite.
Result<MetaLearnerResult> finite_effects(std::string_view learner, std::vector<double> cate, std::span<const double> y);

}  // namespace torvo
