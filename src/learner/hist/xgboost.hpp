// The depth-wise gradient booster: a record of settings that trains regression (squared error,
// Huber, Poisson or a custom gradient) and classification (logistic for two classes, softmax
// otherwise) models of XGBoost trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "learner/eval_set.hpp"
#include "learner/hist/xgb_model.hpp"
#include "learner/learner.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

// The regression loss. `Custom` maps (prediction, target) to (gradient, hessian) and must be safe to
// call from any thread.
struct XGBObjective {
  enum class Kind : std::uint8_t { SquaredError, Huber, Poisson, Custom };
  using Function = std::function<std::pair<double, double>(double, double)>;

  Kind kind = Kind::SquaredError;
  double huber_delta = 1.0;  // Huber only
  std::shared_ptr<const Function> custom;

  static XGBObjective squared_error() { return {}; }
  static XGBObjective huber(double delta) { return {Kind::Huber, delta, nullptr}; }
  static XGBObjective poisson() { return {Kind::Poisson, 1.0, nullptr}; }
  static XGBObjective custom_function(Function f) {
    return {Kind::Custom, 1.0, std::make_shared<const Function>(std::move(f))};
  }
};

// "squared_error", "huber" (with `huber_delta`) or "poisson", compared byte for byte; nothing for
// any other name.
std::optional<XGBObjective> resolve_objective(std::string_view name, double huber_delta);
// "unknown objective '{}'; expected one of: squared_error, huber, poisson"
std::string unknown_objective_message(std::string_view name);

class XGBoost : public Learner {
 public:
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.3;
  std::uint64_t max_depth = 6;
  double lambda_ = 1.0;
  double alpha = 0.0;
  double gamma = 0.0;
  double subsample = 1.0;
  double colsample_bytree = 1.0;
  double min_child_weight = 1.0;
  std::uint64_t max_bins = 256;
  std::uint64_t early_stopping_rounds = 0;  // 0: no early stopping
  std::uint64_t seed = 42;
  std::optional<std::vector<double>> sample_weights;
  std::optional<std::vector<std::int8_t>> monotone_constraints;
  XGBObjective objective;
  std::optional<EvalSet> eval_set;

  XGBoost& with_sample_weights(std::vector<double> weights) {
    sample_weights = std::move(weights);
    return *this;
  }
  XGBoost& with_eval_set_regress(Matrix x, std::vector<double> y) {
    eval_set = EvalSet{EvalSetRegress{std::move(x), std::move(y)}};
    return *this;
  }
  XGBoost& with_eval_set_classif(Matrix x, std::vector<std::uint64_t> labels) {
    eval_set = EvalSet{EvalSetClassif{std::move(x), std::move(labels)}};
    return *this;
  }

  std::string_view id() const override { return "xgboost"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override;
  bool supports_weights() const override { return true; }

  // The rows and columns of one round: rows shuffled (all positions) and cut to ceil(subsample * n)
  // when subsample < 1, else all in order; then columns likewise, cut to at least one and sorted.
  static std::pair<std::vector<std::size_t>, std::vector<std::size_t>> sample(RandomStream& stream,
                                                                              std::size_t n_rows,
                                                                              std::size_t n_features,
                                                                              double subsample,
                                                                              double colsample_bytree);

 private:
  // The fits themselves, run by the two above on as many threads as the data can feed.
  Result<TrainedModelPtr> fit_classif(const ClassificationTask& task) const;
  Result<TrainedModelPtr> fit_regress(const RegressionTask& task) const;
};

}  // namespace torvo
