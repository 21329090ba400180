// The extreme learning machine (identifier "elm"): standardised inputs, one hidden layer of random
// units drawn from a seeded generator and never trained, output weights solved by ridge-regularised
// (optionally weighted) least squares; record kind "ExtremeLearningMachine".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

enum class Activation : std::uint8_t { Sigmoid = 0, Tanh = 1, Relu = 2 };

inline constexpr std::string_view kActivationNames[] = {"Sigmoid", "Tanh", "Relu"};

class ExtremeLearningMachine : public Learner {
 public:
  std::uint64_t n_hidden = 100;
  Activation activation = Activation::Sigmoid;
  double regularization = 1e-3;  // added to the whole diagonal; refused only through weights not finite
  std::uint64_t seed = 42;

  std::string_view id() const override { return "elm"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("elm"); }
};

class TrainedELM : public SerializableModel {
 public:
  Matrix input_weights;   // n_features × n_hidden
  std::vector<double> biases;
  Matrix output_weights;  // n_hidden × n_outputs
  Activation activation = Activation::Sigmoid;
  bool is_classifier = false;
  std::uint64_t n_features = 0;
  std::vector<double> feature_mean;
  std::vector<double> feature_std;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "ExtremeLearningMachine"; }
  void write_fields(JsonWriter& w) const override;
  // The array shapes agree with one another and with n_features.
  Status check() const override;
  std::string_view size_settings() const override { return "n_hidden"; }
};

Result<std::unique_ptr<SerializableModel>> read_elm_record(JsonReader& r);

// W (n_features × n_hidden, row-major: feature outer, unit inner), then b, each value one draw of
// the generator seeded with `seed` mapped to [−1, 1).
void random_hidden_layer(std::uint64_t n_hidden, std::uint64_t seed, std::uint64_t n_features, Matrix& w,
                         std::vector<double>& b);

}  // namespace torvo
