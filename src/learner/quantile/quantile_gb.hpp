// Quantile gradient boosting (identifier "quantile_gb"): every row starts at the empirical
// q-quantile of the targets, and each round adds a CART regression tree fitted to the pinball
// loss's pseudo-residuals (q or q - 1), its mean leaves scaled by the learning rate. Record kind
// "QuantileGB".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/tree/node.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

// Settings only; every caller fills all seven fields.
class QuantileGB : public Learner {
 public:
  std::optional<std::uint64_t> max_depth;  // absent: unlimited
  double quantile = 0.5;                   // must lie in (0, 1)
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.1;
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t seed = 42;  // reaches the tree builds, which draw nothing from it

  std::string_view id() const override { return "quantile_gb"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("quantile_gb"); }
};

// The trained model is also its own model-file record, kind "QuantileGB".
class TrainedQuantileGB : public SerializableModel {
 public:
  std::vector<Tree> trees;  // one per round, in round order
  double initial = 0.0;
  double learning_rate = 0.0;
  std::uint64_t n_features = 0;

  // initial, then + leaf * learning_rate for every tree in order (a Class leaf adds nothing).
  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

  std::string_view model_type() const override { return "QuantileGB"; }
  void write_fields(JsonWriter& w) const override;
  // Every split's feature lies below n_features and every child comes after its parent.
  Status check() const override;
  std::string_view size_settings() const override { return "n_estimators"; }
};

Result<std::unique_ptr<SerializableModel>> read_quantile_gb_record(JsonReader& r);

// sorted(y)[k - 1] with k = ceil(n * q) clamped to 1..n, the sort stable with NaN last; y non-empty.
double empirical_quantile(std::span<const double> y, double q);

}  // namespace torvo
