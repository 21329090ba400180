// Bootstrap aggregation over one registry learner kind: every member a fresh learner from the base
// factory, trained on its own bootstrap sample; members trained in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "learner/learner.hpp"
#include "registry/registry.hpp"

namespace torvo {

class Bagging final : public Learner {
 public:
  LearnerFactory base;  // called once per member, from pool threads
  std::size_t n_estimators = 10;
  std::uint64_t seed = 42;  // member i draws its sample from seed + i (wrapping)

  std::string_view id() const override { return "bagging"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
};

// The members in member order. A classification ensemble averages the members' probability rows
// (or counts their label votes when any member gives no probabilities); a regression ensemble
// averages their values. No model-file record.
class TrainedBagging final : public TrainedModel {
 public:
  // `n_classes`: the training task's class count for a classification ensemble, none for regression.
  TrainedBagging(std::vector<TrainedModelPtr> members, std::optional<std::size_t> n_classes)
      : members_(std::move(members)), n_classes_(n_classes) {}

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;

  const std::vector<TrainedModelPtr>& members() const { return members_; }
  bool is_classifier() const { return n_classes_.has_value(); }

 private:
  // Every member asked in member order for all rows of `x`, on the calling thread.
  Result<Prediction> predict_serial(const Matrix& x) const;

  std::vector<TrainedModelPtr> members_;
  std::optional<std::size_t> n_classes_;
};

}  // namespace torvo
