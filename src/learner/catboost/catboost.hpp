// Ordered boosting with oblivious trees: a record of settings that trains regression (squared
// error), two-class (logistic) and many-class (softmax, one output per class) models, encoding
// categorical columns with ordered target statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "learner/catboost/catboost_model.hpp"
#include "learner/eval_set.hpp"
#include "learner/learner.hpp"

namespace torvo {

// The deepest tree the learner grows: the partition and histogram lists double with every level.
inline constexpr std::uint64_t kMaxCatBoostDepth = 16;

class CatBoost : public Learner {
 public:
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t depth = 6;
  double lambda_ = 1.0;
  double prior_weight = 1.0;
  std::uint64_t max_bins = 64;
  std::uint64_t seed = 42;
  std::uint64_t early_stopping_rounds = 0;  // 0: no early stopping
  std::vector<std::size_t> cat_features;    // empty: the task's categorical columns
  std::optional<EvalSet> eval_set;

  CatBoost& with_eval_set_regress(Matrix x, std::vector<double> y) {
    eval_set = EvalSet{EvalSetRegress{std::move(x), std::move(y)}};
    return *this;
  }
  CatBoost& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    eval_set = EvalSet{EvalSetClassif{std::move(x), std::move(labels)}};
    return *this;
  }

  std::string_view id() const override { return "catboost"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
  bool supports_weights() const override { return true; }

  // An evaluation matrix encoded with one output's final tables; an unseen category takes `prior`.
  static Matrix encode_eval(const Matrix& x, const OutputTable& table, double prior) {
    return encode_with_table(x, table, prior);
  }
};

}  // namespace torvo
