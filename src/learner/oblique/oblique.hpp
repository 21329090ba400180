// Oblique trees and forests (identifiers "oblique_tree" and "oblique_forest"): every inner node sends
// a row left or right by comparing a random signed sum of a few feature columns (each weight +1 or
// -1) with a threshold. Gini impurity for classification, variance for regression; the forest grows
// its trees in parallel on bootstrap samples and averages them. Record kinds "ObliqueTree" and
// "ObliqueForest".
//
// A tree lives in a flat arena in pre-order (root first, every child after its parent), so growth,
// prediction, copy, writing and destruction never recurse, however deep the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/random_stream.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

// One projection entry: a row contributes weight * row[feature].
struct ProjectionTerm {
  std::uint64_t feature = 0;
  double weight = 1.0;  // exactly +1.0 or -1.0
  bool operator==(const ProjectionTerm&) const = default;
};

struct ObliqueTreeNodes {
  enum class Kind : std::uint8_t { Split, ClassLeaf, ValueLeaf };
  struct Node {
    Kind kind = Kind::ValueLeaf;
    // Split: terms[begin, begin + count) and the threshold (a projected value at or below it goes
    // left, any other, NaN included, right). ClassLeaf: probabilities[begin, begin + count) and
    // `label`. ValueLeaf: `value`.
    std::size_t begin = 0;
    std::size_t count = 0;
    double threshold = 0.0;
    double value = 0.0;
    std::uint64_t label = 0;
    std::size_t left = 0;
    std::size_t right = 0;
    bool operator==(const Node&) const = default;
  };
  std::vector<Node> nodes;  // nodes[0] is the root
  std::vector<ProjectionTerm> terms;
  std::vector<double> probabilities;

  std::span<const ProjectionTerm> projection(const Node& n) const { return {terms.data() + n.begin, n.count}; }
  std::span<const double> class_probabilities(const Node& n) const {
    return {probabilities.data() + n.begin, n.count};
  }
  // The leaf a row reaches; every projection feature lies inside the row.
  const Node& leaf_for(const double* row) const;
  bool operator==(const ObliqueTreeNodes&) const = default;
};

// The projected value of a row: the weighted sum over the terms in order, from zero.
inline double project_row(std::span<const ProjectionTerm> projection, const double* row) {
  double sum = 0.0;
  for (const ProjectionTerm& t : projection) sum += t.weight * row[t.feature];
  return sum;
}

// min(k, p) distinct features, all index draws first (a partial shuffle of 0..p-1), then one sign
// word per entry (+1 when its top bit is set). k = 0 draws nothing.
std::vector<ProjectionTerm> random_projection(std::size_t k, std::size_t p, RandomStream& rng);

// The settings of one tree's growth.
struct ObliqueGrowth {
  std::optional<std::uint64_t> max_depth;  // absent: unlimited; the root has depth 0
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t n_projections = 10;
  std::size_t features_per_projection = 1;  // resolved
  // Evaluate a node's projections in parallel when it has at least this many rows (the result is
  // the serial one on any thread count); 0 never does.
  std::size_t parallel_rows = 0;
};

struct GrownObliqueTree {
  ObliqueTreeNodes tree;
  std::vector<double> importances;  // raw, one per column
};

// Grows one tree over `rows` (repetitions allowed; their order matters). `n_classes` >= 1 and every
// label below it.
GrownObliqueTree grow_oblique_classifier(const Matrix& x, std::span<const std::uint64_t> labels,
                                         std::vector<std::uint32_t> rows, std::uint64_t n_classes,
                                         const ObliqueGrowth& growth, RandomStream& rng);
GrownObliqueTree grow_oblique_regressor(const Matrix& x, std::span<const double> targets,
                                        std::vector<std::uint32_t> rows, const ObliqueGrowth& growth,
                                        RandomStream& rng);

// The settings both learners share.
struct ObliqueSettings {
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> features_per_projection;  // absent: ceil(sqrt(p))
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t n_projections = 10;
  std::uint64_t seed = 42;
};

class ObliqueTree : public Learner, public ObliqueSettings {
 public:
  std::string_view id() const override { return "oblique_tree"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("oblique_tree"); }
};

class ObliqueForest : public Learner, public ObliqueSettings {
 public:
  std::uint64_t n_estimators = 100;

  std::string_view id() const override { return "oblique_forest"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("oblique_forest"); }
};

// What both trained models hold besides their trees; also their record's shared fields.
struct ObliqueModelInfo {
  std::vector<std::string> feature_names;
  std::vector<double> feature_importances;  // raw
  std::optional<std::uint64_t> n_classes;   // present for a classifier
  bool is_classifier = false;
};

// Per row, the average over the roots of the reached leaves: probabilities (a class leaf's entries
// added into `n_classes` slots; a value leaf adds nothing) and the label of the largest, ties to the
// higher index; or values (a class leaf adds 0). Every projection feature lies inside a row and no
// class leaf holds more than `n_classes` entries.
Prediction predict_from_oblique_roots(std::span<const ObliqueTreeNodes> roots, const Matrix& x, bool is_classifier,
                                      std::uint64_t n_classes);

class TrainedObliqueTree : public SerializableModel, public ObliqueModelInfo {
 public:
  ObliqueTreeNodes root;

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "ObliqueTree"; }
  void write_fields(JsonWriter& w) const override;
  // Projection features below the name count, class leaves within n_classes, n_classes within the
  // class-label bound and present for a classifier; children after their parent.
  Status check() const override;
  std::string_view size_settings() const override { return "max_depth"; }
};

class TrainedObliqueForest : public SerializableModel, public ObliqueModelInfo {
 public:
  std::vector<ObliqueTreeNodes> trees;  // tree 0 first

  Result<Prediction> predict(const Matrix& x) const override;
  std::optional<FeatureImportanceList> feature_importance() const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "ObliqueForest"; }
  void write_fields(JsonWriter& w) const override;
  // The tree rules for every tree, and at least one tree.
  Status check() const override;
  std::string_view size_settings() const override { return "n_estimators, max_depth"; }
};

Result<std::unique_ptr<SerializableModel>> read_oblique_tree_record(JsonReader& r);
Result<std::unique_ptr<SerializableModel>> read_oblique_forest_record(JsonReader& r);

}  // namespace torvo
