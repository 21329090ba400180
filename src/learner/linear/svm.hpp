// The linear support vector machine (identifier "linear_svm"): stochastic sub-gradient descent on
// the L2-regularised hinge loss over standardised features, one machine for two classes, one per
// class otherwise (machine k seeded with seed + k); record kind "LinearSVM".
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

class LinearSVM : public Learner {
 public:
  double c = 1.0;
  std::uint64_t max_iter = 1000;
  double learning_rate = 0.01;
  std::uint64_t seed = 42;

  std::string_view id() const override { return "linear_svm"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("linear_svm"); }
};

class TrainedLinearSVM : public LinearClassifierModel {
 public:
  std::string_view model_type() const override { return "LinearSVM"; }
  // Two classes: label 1 when d ≥ 0, row [1 − q, q] with q = 1 / (exp(−d) + 1); otherwise the largest
  // d (ties to the higher class) and the softmax of the decision values.
  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

 private:
  // A record without statistics scores the raw features.
  bool statistics_optional() const override { return true; }
};

Result<std::unique_ptr<SerializableModel>> read_linear_svm_record(JsonReader& r);

// `max_iter` epochs over the rows of the standardised `z` in an order shuffled anew each epoch (the
// order carries over); step η = learning_rate / (1 + 0.01·t), every feature weight shrunk by
// 1 − λ·η (λ = 1 / (c·n)) at every row, plus η·y·z on a margin below 1. `labels` are ±1.
std::vector<double> train_binary_svm(const Matrix& z, std::span<const double> labels, std::uint64_t max_iter,
                                     std::uint64_t seed, double c, double learning_rate);

}  // namespace torvo
