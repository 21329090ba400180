// Logistic regression (identifier "logistic_regression"): full-batch gradient descent on
// standardised features, one model for two classes, one per class otherwise; record kind
// "LogisticRegression".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/linear/linear_classifier.hpp"

namespace torvo {

class LogisticRegression : public Learner {
 public:
  double learning_rate = 0.1;
  std::uint64_t max_iter = 1000;
  double tol = 1e-6;

  std::string_view id() const override { return "logistic_regression"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("logistic_regression"); }
};

class TrainedLogisticRegression : public LinearClassifierModel {
 public:
  std::string_view model_type() const override { return "LogisticRegression"; }
  // q = 1 / (exp(−s) + 1) per model; two classes: label 1 when q ≥ 0.5, row [1 − q, q]; otherwise the
  // largest q (ties to the higher class) and q_k / Σq (uniform when Σq ≤ 0).
  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

 private:
  bool statistics_optional() const override { return false; }
};

Result<std::unique_ptr<SerializableModel>> read_logistic_regression_record(JsonReader& r);

// Gradient descent on the weighted mean logistic loss over the standardised matrix `z` (n × p) with
// 0/1 `targets`; the weights p + 1 long, the intercept last. Stops after the step whose largest
// gradient component is below `tol`, or after `max_iter` steps.
std::vector<double> train_binary(const Matrix& z, std::span<const double> targets, const std::vector<double>* weights,
                                 double learning_rate, double tol, std::uint64_t max_iter);

}  // namespace torvo
