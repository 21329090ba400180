// The quantile regression forest (identifier "quantile_forest"): regression trees grown in parallel
// on bootstrap samples, whose leaves keep every training target that reached them, so that any
// quantile of a row's conditional distribution is read from the targets of the leaves it reaches.
// Record kind "QuantileForest".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "learner/tree/max_features.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

// One tree as a flat array in pre-order (root first); a leaf's targets are a range of `values`.
struct QRFTree {
  struct Node {
    bool is_leaf = true;
    std::uint64_t feature = 0;   // Split: a value at or below `threshold` goes left, NaN right
    double threshold = 0.0;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
    std::uint64_t values_begin = 0;  // Leaf: its targets in `values`
    std::uint64_t values_count = 0;
  };
  std::vector<Node> nodes;
  std::vector<double> values;
  // `values` with every leaf's range sorted (stable, NaN last): the quantile search reads the
  // leaves from here. Built by sort_leaves() once the tree is grown or read; never saved.
  std::vector<double> sorted_values;

  void sort_leaves() { sorted_values = leaves_sorted(); }
  // A copy of `values` with every leaf's range sorted as in `sorted_values`.
  std::vector<double> leaves_sorted() const;

  std::span<const double> leaf_values(const Node& n) const {
    return {values.data() + n.values_begin, static_cast<std::size_t>(n.values_count)};
  }
  // The leaf a row reaches; every split's feature lies inside the row.
  const Node& leaf_for(const double* row) const {
    std::size_t i = 0;
    while (!nodes[i].is_leaf) {
      const Node& n = nodes[i];
      i = row[n.feature] <= n.threshold ? n.left : n.right;
    }
    return nodes[i];
  }
  bool operator==(const QRFTree&) const = default;
};

class TrainedQuantileForest;

class QuantileForest : public Learner {
 public:
  std::optional<std::uint64_t> max_depth;  // absent: unlimited
  MaxFeatures max_features;                // Default: every feature at every node
  std::uint64_t n_estimators = 100;
  std::uint64_t min_samples_leaf = 5;
  std::uint64_t seed = 42;

  std::string_view id() const override { return "quantile_forest"; }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("quantile_forest"); }
  Result<TrainedQuantileForest> fit(const RegressionTask& task) const;
};

// The trained forest is also its own model-file record, kind "QuantileForest".
class TrainedQuantileForest : public SerializableModel {
 public:
  std::vector<QRFTree> trees;  // tree 0 first
  std::vector<std::string> feature_names;
  std::vector<double> feature_importances;  // raw sums, one per column
  std::uint64_t n_features = 0;

  // Per row: the nearest-rank q-quantile of the targets pooled from the leaves it reaches.
  Result<std::vector<double>> predict_quantile(const Matrix& x, double q) const;
  // The same for several quantiles, pooling each row once: out[j] answers qs[j]. The quantiles
  // must have been checked to lie in [0, 1].
  Result<std::vector<std::vector<double>>> predict_quantiles(const Matrix& x, std::span<const double> qs) const;
  // predict_quantile(x, 0.5).
  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;

  std::string_view model_type() const override { return "QuantileForest"; }
  void write_fields(JsonWriter& w) const override;
  // At least one tree; split features below n_features; children after their parent; no empty leaf.
  Status check() const override;
  std::string_view size_settings() const override { return "n_estimators"; }
};

Result<std::unique_ptr<SerializableModel>> read_quantile_forest_record(JsonReader& r);

}  // namespace torvo
