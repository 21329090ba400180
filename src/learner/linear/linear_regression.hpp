// Ordinary least squares (identifier "linear_regression") and its trained model, record kind
// "LinearRegression".
#pragma once

#include <memory>
#include <string_view>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/linear/linear_model.hpp"

namespace torvo {

class LinearRegression : public Learner {
 public:
  std::string_view id() const override { return "linear_regression"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("linear_regression"); }
};

class TrainedLinearRegression : public LinearRegressorModel {
 public:
  std::string_view model_type() const override { return "LinearRegression"; }
  void write_fields(JsonWriter& w) const override { write_coefficients(w); }
  std::unique_ptr<SerializableModel> to_serializable() const override;
};

Result<std::unique_ptr<SerializableModel>> read_linear_regression_record(JsonReader& r);

// The weighted least-squares coefficients of the task (Ridge adds `ridge_alpha` to the feature
// diagonal): NaN guard, normal equations, elimination. `singular_text` names the learner's
// singular-matrix failure. Coefficients that are not finite are refused (non_finite_fit, naming
// `learner` with its alpha); so is a singular matrix when x has an infinite cell, its cause.
Result<std::vector<double>> least_squares_weights(const RegressionTask& task, std::string_view learner,
                                                  const double* ridge_alpha, std::string_view singular_text);

}  // namespace torvo
