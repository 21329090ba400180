// Regression on a transformed target: the base learner trains on log / log1p / sqrt / standardised
// targets, and predictions are mapped back to the target's scale with the inverse transform.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "learner/learner.hpp"
#include "registry/registry.hpp"

namespace torvo {

struct TargetTransform {
  enum class Kind : std::uint8_t { Log, Log1p, Sqrt, Standardize };
  Kind kind = Kind::Log;
  double mean = 0.0;  // Standardize only, fixed when training
  double std = 1.0;

  std::string_view name() const;
  double apply(double y) const;
  double invert(double v) const;
};

// The transform named exactly `name`; none for any other text.
std::optional<TargetTransform::Kind> transform_kind_named(std::string_view name);

class TargetTransformRegressor final : public Learner {
 public:
  LearnerFactory base;
  TargetTransform::Kind kind = TargetTransform::Kind::Log;

  std::string_view id() const override { return "target_transform"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
};

class TrainedTargetTransformRegressor final : public TrainedModel {
 public:
  TrainedTargetTransformRegressor(TrainedModelPtr model, TargetTransform transform)
      : model_(std::move(model)), transform_(transform) {}

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override { return model_->feature_importance(); }
  const TargetTransform& transform() const { return transform_; }

 private:
  TrainedModelPtr model_;
  TargetTransform transform_;
};

}  // namespace torvo
