// Hints appended after a refusal whose fixed text names the symptom but not the cause, when the cause
// is how fit read y or a default the caller did not choose: the hint says what to change.
#pragma once

#include <string_view>
#include <utility>

#include "error.hpp"
#include "learner/learner.hpp"

namespace torvo::bind {

// Follows the negative-label refusal when the learner only does regression: the caller meant a
// regression target.
extern const char* const kIntegerTargetHint;
// Follows "No probabilities available" for a regression model.
extern const char* const kRegressorProbaHint;

// True for a learner that trains regressions and refuses classifications.
bool regression_only(const Learner& learner);

// The learner's "{id} does not support classification|regression" refusal (for a regression-only
// learner, any refusal of a classification), after fit chose the task kind from y's element type,
// with the conversion of y that gives the other kind.
TorvoError with_target_kind_hint(TorvoError error, const Learner& learner, bool classif);

// RMSE's refusal of a classification, when `metric` is "rmse" (the default of `caller`), with the
// advice to pass a classification metric.
TorvoError with_default_metric_hint(TorvoError error, std::string_view metric, std::string_view caller);

template <class T>
Result<T> with_target_kind_hint(Result<T> result, const Learner& learner, bool classif) {
  if (result.ok()) return result;
  return with_target_kind_hint(std::move(result).error(), learner, classif);
}

template <class T>
Result<T> with_default_metric_hint(Result<T> result, std::string_view metric, std::string_view caller) {
  if (result.ok()) return result;
  return with_default_metric_hint(std::move(result).error(), metric, caller);
}

}  // namespace torvo::bind
