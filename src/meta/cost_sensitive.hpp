// Cost-sensitive classification: a base classifier trained as usual, and at prediction every row gets
// the class of least expected cost under a K x K matrix (row = true class, column = predicted class).
// The base's probabilities are passed on unchanged.
#pragma once

#include <string_view>
#include <vector>

#include "learner/learner.hpp"
#include "registry/registry.hpp"

namespace torvo {

using CostMatrix = std::vector<std::vector<double>>;

class CostSensitiveClassifier final : public Learner {
 public:
  CostMatrix cost_matrix;  // any numbers, infinities included; its shape and NaNs are refused when training
  LearnerFactory base;

  std::string_view id() const override { return "cost_sensitive"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override;
};

class TrainedCostSensitiveClassifier final : public TrainedModel {
 public:
  // `cost_matrix` is K x K for the training task's K classes.
  TrainedCostSensitiveClassifier(CostMatrix cost_matrix, TrainedModelPtr model)
      : cost_matrix_(std::move(cost_matrix)), model_(std::move(model)) {}

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override { return model_->feature_importance(); }

 private:
  CostMatrix cost_matrix_;
  TrainedModelPtr model_;
};

// The class of least expected cost for one probability row (entries beyond the row read as 0, and a
// class of probability 0 adding nothing): the scan keeps the lower class on ties and never takes a
// NaN expected cost (all NaN gives 0); K = 0 or 1 gives 0.
std::uint64_t least_cost_class(const CostMatrix& cost, std::span<const double> probabilities);

}  // namespace torvo
