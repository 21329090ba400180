// Stacked generalisation: base learners trained fold by fold give every training row out-of-fold
// predictions, a meta learner learns from those, and the bases are refit on all rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "learner/learner.hpp"
#include "registry/registry.hpp"

namespace torvo {

class Stacking final : public Learner {
 public:
  std::vector<LearnerFactory> bases;  // in the caller's order
  LearnerFactory meta;
  std::size_t cv_folds = 5;
  std::uint64_t cv_seed = 42;

  std::string_view id() const override { return "stacking"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
};

// The refit bases and the meta model. Meta features, per row: classification, base b's probability of
// class c in column b * K + c; regression, base b's value in column b. A base that gives no
// probabilities (or no regression values) leaves its block at 0. No importances, no model-file record.
class TrainedStacking final : public TrainedModel {
 public:
  // `n_classes`: the training task's class count K for classification, none for regression.
  TrainedStacking(std::vector<TrainedModelPtr> bases, TrainedModelPtr meta, std::optional<std::size_t> n_classes)
      : bases_(std::move(bases)), meta_(std::move(meta)), n_classes_(n_classes) {}

  Result<Prediction> predict(const Matrix& x) const override;

 private:
  std::vector<TrainedModelPtr> bases_;
  TrainedModelPtr meta_;
  std::optional<std::size_t> n_classes_;
};

}  // namespace torvo
