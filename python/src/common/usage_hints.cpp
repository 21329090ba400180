/*
 * Appends advice to particular core refusals whose text names the symptom but not what the Python
 * caller should change. Each rewrite passes the error through untouched unless its kind and exact
 * text match. A matched error is rebuilt with the same kind and the hint added after its text.
 */
#include "common/usage_hints.hpp"

#include <string>

namespace torvo::bind {

namespace {
constexpr const char* kFloatTargetHint =
    "; fit reads a float y as a regression target: pass class labels as integers, e.g. y.astype(np.int64)";
// The refusal of an "rmse" measure handed a classification prediction.
constexpr std::string_view kRmseRefusal = "RMSE requires regression prediction with truth";
}  // namespace

const char* const kIntegerTargetHint =
    "; fit reads an integer y as class labels: pass a regression target as floats, e.g. y.astype(float)";
const char* const kRegressorProbaHint =
    "; the model is a regressor (fit reads a float y as a regression target): to train a classifier, pass "
    "class labels as integers, e.g. y.astype(np.int64)";

bool regression_only(const Learner& learner) {
  const LearnerCapabilities caps = learner.properties();
  return caps.supports_regression && !caps.supports_classification;
}

TorvoError with_target_kind_hint(TorvoError error, const Learner& learner, bool classif) {
  if (error.kind() != TorvoError::Kind::InvalidParameter) return error;
  const std::string refusal =
      std::string(learner.id()) + (classif ? " does not support classification" : " does not support regression");
  // A regression-only learner refuses every classification, in the common words or its own.
  if (error.text() != refusal && !(classif && regression_only(learner))) return error;
  // For example, classif=true turns "{id} does not support classification" into that text followed
  // by the integer-target hint. classif=false adds the float-target hint instead.
  return TorvoError::invalid_parameter(error.text() + (classif ? kIntegerTargetHint : kFloatTargetHint));
}

TorvoError with_default_metric_hint(TorvoError error, std::string_view metric, std::string_view caller) {
  // All three conditions must hold: any other metric, error kind or wording returns the error
  // unchanged.
  if (metric != "rmse" || error.kind() != TorvoError::Kind::IncompatiblePrediction || error.text() != kRmseRefusal)
    return error;
  return TorvoError::incompatible_prediction(std::string(kRmseRefusal) + "; " + std::string(caller) +
                                             " scores with metric='rmse' by default: pass a classification metric "
                                             "such as metric='accuracy'");
}

}  // namespace torvo::bind
