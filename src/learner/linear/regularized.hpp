// The penalised linear regressors: Ridge ("ridge"), ElasticNet ("elastic_net") and Lasso ("lasso",
// the elastic net with l1_ratio 1), and their shared trained model, record kind
// "RegularizedRegression", which names the learner that trained it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/linear/linear_model.hpp"

namespace torvo {

// Least squares with `alpha` added to the feature diagonal of the normal matrix (any value is used
// unchanged; the intercept is not penalised). Coefficients that are not finite (NaN alpha, an
// infinite feature) are refused, naming the cause.
class Ridge : public Learner {
 public:
  double alpha = 1.0;

  std::string_view id() const override { return "ridge"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("ridge"); }
};

// Coordinate descent on the elastic-net objective; no setting is refused as such, but coefficients
// that are not finite (NaN alpha, an infinite feature) are, naming the cause.
class ElasticNet : public Learner {
 public:
  double alpha = 1.0;
  double l1_ratio = 0.5;
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;

  std::string_view id() const override { return "elastic_net"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("elastic_net"); }
};

class Lasso : public Learner {
 public:
  double alpha = 1.0;
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;

  std::string_view id() const override { return "lasso"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("lasso"); }
};

class TrainedRegularizedRegression : public LinearRegressorModel {
 public:
  std::string learner_id;  // "ridge", "lasso" or "elastic_net"; only stored

  std::string_view model_type() const override { return "RegularizedRegression"; }
  void write_fields(JsonWriter& w) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
};

Result<std::unique_ptr<SerializableModel>> read_regularized_regression_record(JsonReader& r);

}  // namespace torvo
