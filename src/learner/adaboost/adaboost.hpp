// Multi-class AdaBoost after SAMME over decision stumps (identifier "adaboost"): each round fits
// the stump of least weighted error, gives it the vote weight lr * (ln((1 - e) / e) + ln(K - 1)),
// and raises the weights of the rows it misclassifies. Record kind "AdaBoost".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class AdaBoost : public Learner {
 public:
  std::uint64_t n_estimators = 50;
  double learning_rate = 1.0;

  std::string_view id() const override { return "adaboost"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("adaboost"); }
};

struct TrainedStump {
  std::uint64_t feature = 0;
  double threshold = 0.0;  // a value at or below goes left; greater values and NaN go right
  std::uint64_t left_class = 0;
  std::uint64_t right_class = 0;
  bool operator==(const TrainedStump&) const = default;
};

// The trained model is also its own model-file record, kind "AdaBoost".
class TrainedAdaBoost : public SerializableModel {
 public:
  std::vector<TrainedStump> stumps;  // in round order
  std::vector<double> alphas;        // vote weight of each stump; pairs taken up to the shorter list
  std::uint64_t n_classes = 0;
  std::vector<std::string> feature_names;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

  std::string_view model_type() const override { return "AdaBoost"; }
  void write_fields(JsonWriter& w) const override;
  // n_classes in 1..65536; every stump's feature below the name count and its classes below n_classes.
  Status check() const override;
  std::string_view size_settings() const override { return "n_estimators"; }
};

Result<std::unique_ptr<SerializableModel>> read_adaboost_record(JsonReader& r);

// The stump of least weighted error under the row weights `w` (first strictly smaller error wins,
// features ascending, then sorted positions), with that error; +inf when no feature offers a
// threshold. Training sorts the features once per fit and searches them every round; this form
// sorts them for one search.
struct StumpSearch {
  TrainedStump stump;
  double error = 0.0;
};
StumpSearch train_stump(const Matrix& x, std::span<const std::uint64_t> y, std::size_t n_classes,
                        std::span<const double> w);

}  // namespace torvo
