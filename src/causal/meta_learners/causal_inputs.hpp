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

// The sum in row order from -0.0, divided by the count.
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

}  // namespace torvo
