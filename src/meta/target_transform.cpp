/*
 * Turns the targets of a regression task into log, log1p, square-root or standardised values,
 * trains a fresh base learner on them with the same features, and wraps the model so each
 * prediction goes back through the inverse. Targets are checked first: every value must be finite
 * and lie inside the transform's domain. Standardize then fixes a mean and standard deviation from
 * the training targets, and the trained model keeps them for inversion. Classification tasks are
 * refused.
 */
#include "meta/target_transform.hpp"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "platform/number_text.hpp"

namespace torvo {

namespace {

using Kind = TargetTransform::Kind;

// These names are looked up by the Kind value, so their order must match the enum's order; name()
// and transform_kind_named both rely on this.
constexpr std::array<std::string_view, 4> kNames = {"log", "log1p", "sqrt", "standardize"};

// The domain a target must lie in, as the messages write it; none for Standardize (any finite value).
const char* domain_text(Kind kind) {
  switch (kind) {
    case Kind::Log: return "y > 0";
    case Kind::Log1p: return "y > -1";
    case Kind::Sqrt: return "y >= 0";
    // The messages never use this null: in_domain accepts every value under Standardize, so
    // check_targets never joins it into a message.
    case Kind::Standardize: return nullptr;
  }
  return nullptr;
}

bool in_domain(Kind kind, double y) {
  switch (kind) {
    // Zero fails under Log but passes under Sqrt, so y = 0 at index 3 is refused only for Log, and
    // the message names index 3.
    case Kind::Log: return y > 0.0;
    case Kind::Log1p: return y > -1.0;
    case Kind::Sqrt: return y >= 0.0;
    case Kind::Standardize: return true;
  }
  return true;
}

std::string prefix(const TargetTransform& t) { return "target_transform(" + std::string(t.name()) + "): "; }

// Row by row: the first row that is non-finite or outside the domain decides the error.
Status check_targets(const TargetTransform& t, std::span<const double> y) {
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!std::isfinite(y[i]))
      return TorvoError::invalid_parameter(prefix(t) + "target contains non-finite value " + number_text(y[i]) +
                                           " at index " + std::to_string(i) + "; targets must be finite");
    if (!in_domain(t.kind, y[i]))
      return TorvoError::invalid_parameter(prefix(t) + "target value " + number_text(y[i]) + " at index " +
                                           std::to_string(i) + " is outside the transform's domain (requires " +
                                           domain_text(t.kind) + ")");
  }
  return ok_status();
}

// Population mean and standard deviation (1.0 for a variance of 0). Finite targets far apart can
// overflow either sum; the base would then train on NaN targets, so that is refused.
Status fit_standardize(TargetTransform& t, std::span<const double> y) {
  // An empty target gives n = 0 and a NaN mean, so the mean check below refuses it.
  const double n = static_cast<double>(y.size());
  double sum = 0.0;
  for (double v : y) sum += v;
  t.mean = sum / n;
  if (!std::isfinite(t.mean))
    return TorvoError::invalid_parameter(prefix(t) + "the mean of the target is not finite (" + number_text(t.mean) +
                                         "); rescale y");
  double squares = 0.0;
  for (double v : y) squares += (v - t.mean) * (v - t.mean);
  const double variance = squares / n;
  if (!std::isfinite(variance))
    return TorvoError::invalid_parameter(prefix(t) + "the variance of the target is not finite (" +
                                         number_text(variance) + "); rescale y");
  // For y = {1, 3} the mean is 2, the variance 1 and the std 1. A constant y = {5, 5} has variance
  // 0, so std becomes 1 and every transformed target is 0, with no division by zero.
  t.std = variance > 0.0 ? std::sqrt(variance) : 1.0;
  return ok_status();
}

}  // namespace

std::string_view TargetTransform::name() const { return kNames[static_cast<std::size_t>(kind)]; }

double TargetTransform::apply(double y) const {
  switch (kind) {
    case Kind::Log: return std::log(y);
    case Kind::Log1p: return std::log1p(y);
    case Kind::Sqrt: return std::sqrt(y);
    case Kind::Standardize: return (y - mean) / std;
  }
  // This line is reached only for a value outside the enum, and the target passes through
  // unchanged, as in invert.
  return y;
}

double TargetTransform::invert(double v) const {
  switch (kind) {
    case Kind::Log: return std::exp(v);
    case Kind::Log1p: return std::expm1(v);
    case Kind::Sqrt: return v * v;
    // With mean 2 and std 1, invert(1) gives 3, undoing apply(3) = 1.
    case Kind::Standardize: return v * std + mean;
  }
  return v;
}

std::optional<TargetTransform::Kind> transform_kind_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}

Result<TrainedModelPtr> TargetTransformRegressor::train_classif(const ClassificationTask&) const {
  return TorvoError::invalid_parameter(
      "TargetTransformRegressor is a regression-only wrapper (target transforms like log/sqrt have no meaning for "
      "class labels)");
}

Result<TrainedModelPtr> TargetTransformRegressor::train_regress(const RegressionTask& task) const {
  if (auto refusal = reject_sample_weights("TargetTransformRegressor", task)) return *refusal;
  TargetTransform transform{kind};
  TORVO_TRY(check_targets(transform, task.y()));
  // The domain check runs first, so fit_standardize sees only finite values; its own checks then
  // catch sums that overflow.
  if (kind == Kind::Standardize) TORVO_TRY(fit_standardize(transform, task.y()));
  std::vector<double> y(task.y().begin(), task.y().end());
  for (double& v : y) v = transform.apply(v);
  // The inner task keeps the original identifier and features; only y is replaced by its
  // transformed copy.
  TORVO_TRY_ASSIGN(RegressionTask inner, RegressionTask::create(task.id(), task.x(), std::move(y)));
  TORVO_TRY_ASSIGN(inner, with_feature_names(std::move(inner), task.feature_names()));
  TORVO_TRY_ASSIGN(inner, with_feature_types(std::move(inner), task.feature_types()));
  TORVO_TRY_ASSIGN(LearnerPtr learner, base());
  TORVO_TRY_ASSIGN(TrainedModelPtr model, learner->train_regress(inner));
  // The transform is stored by value together with its fitted mean and std, so prediction inverts
  // with the training statistics.
  return TrainedModelPtr(std::make_unique<TrainedTargetTransformRegressor>(std::move(model), transform));
}

LearnerCapabilities TargetTransformRegressor::properties() const {
  LearnerCapabilities caps;
  caps.supports_regression = true;
  // The trained model passes feature_importance on to its base model.
  caps.provides_feature_importance = true;
  return caps;
}

Result<Prediction> TrainedTargetTransformRegressor::predict(const Matrix& x) const {
  TORVO_TRY_ASSIGN(Prediction base, model_->predict(x));
  auto* r = std::get_if<RegressionPrediction>(&base);
  if (r == nullptr)
    return TorvoError::incompatible_prediction(
        "TargetTransformRegressor requires regression predictions from its base model");
  // The values are inverted in place in the base's own prediction, which is returned with its
  // other fields left as they were.
  for (double& v : r->predicted) v = transform_.invert(v);
  return base;
}

}  // namespace torvo
