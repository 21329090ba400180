// The leaf-wise gradient booster: a record of settings that trains squared-error regression and
// logistic (two classes) or softmax (any other class count) classification models. Every round
// samples rows, thins them by one-side sampling, samples columns and grows one best-first tree per
// output on the binned matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "learner/eval_set.hpp"
#include "learner/hist/lgb_model.hpp"
#include "learner/learner.hpp"

namespace torvo {

class LightGBM : public Learner {
 public:
  std::optional<std::uint64_t> max_depth;  // none: no depth limit
  std::optional<EvalSet> eval_set;
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t num_leaves = 31;
  double lambda_ = 0.0;
  double min_child_weight = 1.0;
  double top_rate = 1.0;
  double other_rate = 0.0;
  std::uint64_t max_bins = 255;
  double subsample = 1.0;
  double colsample_bytree = 1.0;
  std::uint64_t seed = 42;
  std::uint64_t early_stopping_rounds = 0;  // 0: no early stopping

  LightGBM& with_eval_set_regress(Matrix x, std::vector<double> y) {
    eval_set = EvalSet{EvalSetRegress{std::move(x), std::move(y)}};
    return *this;
  }
  LightGBM& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    eval_set = EvalSet{EvalSetClassif{std::move(x), std::move(labels)}};
    return *this;
  }

  std::string_view id() const override { return "lightgbm"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
  bool supports_weights() const override { return true; }

 private:
  // The fits themselves, run by the two above on as many threads as the data can feed.
  Result<TrainedModelPtr> fit_classif(const ClassificationTask& task) const;
  Result<TrainedModelPtr> fit_regress(const RegressionTask& task) const;
};

}  // namespace torvo
