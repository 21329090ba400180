// The cascade deep forest: layers of random and extra-trees forests, each layer fed the input columns
// plus the previous layer's out-of-fold class probabilities; layers are added while the out-of-fold
// accuracy improves.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "learner/learner.hpp"

namespace torvo {

class DeepForest final : public Learner {
 public:
  std::uint64_t n_forests_per_type = 2;  // a layer holds twice this many forests
  std::uint64_t n_estimators_per_forest = 100;
  std::uint64_t max_depth = 10;  // always a set limit
  std::uint64_t cv_folds = 3;
  std::uint64_t max_layers = 10;
  std::uint64_t early_stopping_rounds = 2;
  std::uint64_t seed = 42;

  std::string_view id() const override { return "deep_forest"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override;
};

// One layer: its forests' trained models, forest index 0 first.
using CascadeLayer = std::vector<TrainedModelPtr>;

class TrainedDeepForest final : public TrainedModel {
 public:
  TrainedDeepForest(std::vector<CascadeLayer> layers, std::size_t n_classes, std::size_t n_features)
      : layers_(std::move(layers)), n_classes_(n_classes), n_features_(n_features) {}

  Result<Prediction> predict(const Matrix& x) const override;
  std::size_t n_layers() const { return layers_.size(); }

 private:
  std::vector<CascadeLayer> layers_;
  std::size_t n_classes_;
  std::size_t n_features_;
};

// The stopping rule of the cascade, fed one layer accuracy at a time: a layer gains when its accuracy
// beats the best so far by more than 1e-6; training ends at the `patience`-th layer in a row without
// gain (0 behaves as 1), and the layers after the last gain are dropped (at least one is kept).
class LayerStopRule {
 public:
  explicit LayerStopRule(std::uint64_t patience) : patience_(patience) {}
  // Records the accuracy of the layer just trained; false when training stops here.
  bool add(double accuracy);
  // How many of the trained layers the model keeps.
  std::size_t kept() const { return best_count_ > 0 ? best_count_ : 1; }

 private:
  std::uint64_t patience_;
  double best_ = -std::numeric_limits<double>::infinity();
  std::size_t best_count_ = 0;
  std::size_t trained_ = 0;
  std::uint64_t rounds_without_gain_ = 0;
};

// The steps training and prediction share.
namespace cascade {

// The model's probabilities for x as rows x n_classes (zeros where the model gives none).
Result<Matrix> probabilities_array(const TrainedModel& model, const Matrix& x, std::size_t n_classes);
// The element-wise mean, summed in list order; at least one array, all of one shape.
Matrix average_arrays(std::span<const Matrix> arrays);
// The share of rows whose argmax column (ties to the higher column) equals the label.
double accuracy_from_probs(const Matrix& probs, std::span<const std::uint64_t> labels);
// The columns of x followed by those of each array, in list order.
Matrix concat_features(const Matrix& x, std::span<const Matrix> arrays);

}  // namespace cascade

}  // namespace torvo
