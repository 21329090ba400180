// Gaussian naive Bayes (identifier "gaussian_nb"): per class, the mean and population variance of
// every feature and the class's share of the rows; a prediction adds the log prior and the
// per-feature Gaussian log densities and turns the scores into probabilities. Classification only.
// Record kind "GaussianNB".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class GaussianNB : public Learner {
 public:
  std::string_view id() const override { return "gaussian_nb"; }
  // Refused: sample weights, then a NaN feature, then per-class statistics that are not finite (an
  // infinite feature, or values whose squares overflow). Regression is refused by the base class.
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("gaussian_nb"); }
};

class TrainedGaussianNB : public SerializableModel {
 public:
  std::vector<std::vector<double>> means;      // [class][feature]; 0 for a class without rows
  std::vector<std::vector<double>> variances;  // population variances, stored without a floor
  std::vector<double> class_priors;
  std::uint64_t n_classes = 0;
  std::vector<std::string> feature_names;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "GaussianNB"; }
  void write_fields(JsonWriter& w) const override;
  // n_classes between 1 and 65,536; one mean list, variance list and prior per class; one mean and
  // variance per feature name.
  Status check() const override;
};

Result<std::unique_ptr<SerializableModel>> read_gaussian_nb_record(JsonReader& r);

}  // namespace torvo
