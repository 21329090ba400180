// The adaptive random forest (identifier "adaptive_random_forest"): the rows replayed once, in order,
// through Hoeffding-tree members that each see a fixed random column subset, learn every row a
// Poisson number of times and watch their own error with two change detectors (a warning starts a
// background tree, a drift replaces the member's tree). Majority vote; record kind
// "AdaptiveRandomForest".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/streaming/adwin.hpp"
#include "learner/streaming/hoeffding_tree.hpp"
#include "platform/random_stream.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class AdaptiveRandomForest : public Learner {
 public:
  std::uint64_t n_trees = 10;
  double lambda_ = 6.0;
  double delta_warning = 0.01;
  double delta_drift = 0.001;
  double split_confidence = 1e-7;
  std::uint64_t grace_period = 200;
  std::optional<std::uint64_t> max_depth;
  std::uint64_t seed = 42;

  AdaptiveRandomForest() : rng_(RandomStream::seeded(42)) {}
  // Stores the seed and re-seeds the generator; call it after setting the other fields.
  AdaptiveRandomForest& with_seed(std::uint64_t s) {
    seed = s;
    rng_ = RandomStream::seeded(s);
    return *this;
  }

  std::string_view id() const override { return "adaptive_random_forest"; }
  // Advances the learner's generator: a second training draws later subsets and weights. The
  // trainer holds the learner exclusively.
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("adaptive_random_forest"); }

 private:
  mutable RandomStream rng_;
};

// One member during training: its tree, two detectors, an optional background tree, its columns.
struct ForestMember {
  HoeffdingTree tree;
  Adwin warning;
  Adwin drift;
  std::optional<HoeffdingTree> background;
  std::vector<std::uint64_t> feature_subset;
};

class TrainedAdaptiveRandomForest : public SerializableModel {
 public:
  std::vector<HoeffdingTree> trees;
  std::uint64_t n_features = 0;
  std::uint64_t n_classes = 0;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "AdaptiveRandomForest"; }
  void write_fields(JsonWriter& w) const override;
  // Split features below n_features in every tree; n_classes within the class-label bound.
  Status check() const override;
  std::string_view size_settings() const override { return "max_depth, n_trees (or a larger grace_period)"; }
};

Result<std::unique_ptr<SerializableModel>> read_adaptive_rf_record(JsonReader& r);

}  // namespace torvo
