// The online Mondrian forest (identifier "mondrian_forest"): trees that partition the feature space by
// a random process over the boxes of the points they saw, grown one row at a time (a point outside a
// node's box may get a new parent above that node and a leaf of its own). Classification by majority
// vote, regression by the mean of the leaf means; record kind "MondrianForest".
//
// Each tree lives in an arena (a vector of nodes addressed by index); descent, growth, copy, writing
// and destruction are iterative, since with an infinite lifetime the depth is not bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/random_stream.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class JsonWriter;

inline constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);
// The check() fault of a record whose box corners differ in length.
inline constexpr std::string_view kUnevenBoxes = "every \"min_d\" and \"max_d\" of a tree must have the same length";

// A node: its split time and either leaf statistics or a split. Its box lives in the arena.
struct MondrianNode {
  double tau = 0.0;
  // Split (left != kNoNode): a point goes left when point[feature] <= value, otherwise right.
  std::uint64_t feature = 0;
  double value = 0.0;
  std::size_t left = kNoNode;
  std::size_t right = kNoNode;
  // Leaf statistics: class counts, or Welford's (n, mean, m2).
  bool regression = false;
  std::vector<std::uint64_t> counts;
  std::uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;

  bool is_leaf() const { return left == kNoNode; }
};

// The target of one point: a class label or a regression value.
struct MondrianTarget {
  bool is_value = false;
  std::uint64_t label = 0;
  double value = 0.0;
};

// One tree: its nodes and, in one block, their boxes. Node i's box is the 2·dim doubles from
// boxes[2·dim·i]: the lower corner ("min_d") and then the upper corner ("max_d").
struct MondrianArena {
  std::size_t dim = 0;
  std::vector<MondrianNode> nodes;
  std::vector<double> boxes;
  std::size_t root = kNoNode;
  // Set by the reader when a node's corners differ in length from the tree's first one; check()
  // refuses such a record.
  bool uneven_boxes = false;

  bool has_root() const { return root != kNoNode; }
  double* min_d(std::size_t i) { return boxes.data() + 2 * dim * i; }
  double* max_d(std::size_t i) { return boxes.data() + 2 * dim * i + dim; }
  std::span<const double> min_d(std::size_t i) const { return {boxes.data() + 2 * dim * i, dim}; }
  std::span<const double> max_d(std::size_t i) const { return {boxes.data() + 2 * dim * i + dim, dim}; }
  // Appends a node with room for its box (left for the caller to fill); returns its index.
  std::size_t add(MondrianNode node) {
    nodes.push_back(std::move(node));
    boxes.resize(boxes.size() + 2 * dim);
    return nodes.size() - 1;
  }
  // The leaf a row reaches.
  const MondrianNode& leaf_of(const double* row) const;
};

// One tree's growing state: its own generator, lifetime and counts.
struct MondrianTreeState {
  RandomStream rng;
  double lifetime;
  MondrianArena tree;
  std::uint64_t n_classes = 0;
  std::uint64_t n_features = 0;

  MondrianTreeState(double lifetime_, std::uint64_t seed) : rng(RandomStream::seeded(seed)), lifetime(lifetime_) {}
  // Adds one point (the first one becomes a one-point root leaf and sets the box width; every later
  // point has that many values).
  void learn(std::span<const double> point, const MondrianTarget& target);
  // Makes room for the nodes of `rows` points of `dim` features (at most two nodes each), so the tree
  // is not copied as it grows; capped, since a finite lifetime stops far below it.
  void reserve(std::size_t rows, std::size_t dim);

 private:
  // Puts a new split above path_[step], with the point's own leaf on one side (t: its split time).
  void insert_parent(std::size_t step, std::span<const double> point, const MondrianTarget& target, double t);

  // Appends a node to the tree and its routing entry to routes_.
  std::size_t add_node(MondrianNode node);

  // The routing fields of every node, a third of a node's size: the walk from the root reads only
  // these, so a tree's path stays in cache while its nodes and boxes would not.
  struct Route {
    double value;
    std::uint64_t feature;
    std::size_t left;
    std::size_t right;
  };
  std::vector<Route> routes_;
  std::vector<std::size_t> path_;  // the nodes from the root to the point's leaf
  std::vector<double> outside_;    // per feature, how far the point lies outside the current box
};

class MondrianForest : public Learner {
 public:
  std::uint64_t n_trees = 10;
  double lifetime = std::numeric_limits<double>::infinity();
  std::uint64_t seed = 42;

  std::string_view id() const override { return "mondrian_forest"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("mondrian_forest"); }
};

// The checks before any draw, in order: weights, then the lifetime, then NaN, infinite values and
// column ranges whose sum overflows.
std::optional<TorvoError> refuse_mondrian_task(std::string_view type_name, double lifetime, const Task& task);
// Whether every regression leaf's running mean and sum of squared deviations (m2, saved with the
// model) came out finite: a leaf holds the rows no split separates, so which sums are formed is
// known only once the tree is drawn.
bool leaf_statistics_finite(const MondrianArena& tree);

// The batch Mondrian tree (identifier "mondrian_tree"): one tree grown over all rows at once. Its
// generator goes on across trainings, so a second training grows another tree; the trainer holds the
// learner exclusively.
class MondrianTree : public Learner {
 public:
  double lifetime = std::numeric_limits<double>::infinity();
  std::uint64_t seed = 42;

  MondrianTree() : rng_(RandomStream::seeded(42)) {}
  MondrianTree(double lifetime_, std::uint64_t seed_)
      : lifetime(lifetime_), seed(seed_), rng_(RandomStream::seeded(seed_)) {}

  std::string_view id() const override { return "mondrian_tree"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("mondrian_tree"); }

 private:
  mutable RandomStream rng_;
};

class TrainedMondrianTree : public SerializableModel {
 public:
  MondrianArena tree;  // may have no root (a record without one)
  std::uint64_t n_classes = 0;
  std::uint64_t n_features = 0;
  bool is_classifier = false;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "MondrianTree"; }
  void write_fields(JsonWriter& w) const override;
  // Box corners of one length; split features below n_features; n_classes within the class-label
  // bound; a classifier's leaves hold max(n_classes, 1) class counts.
  Status check() const override;
  std::string_view size_settings() const override { return "lifetime (a finite one) or training rows"; }
};

Result<std::unique_ptr<SerializableModel>> read_mondrian_tree_record(JsonReader& r);

class TrainedMondrianForest : public SerializableModel {
 public:
  std::vector<std::pair<MondrianArena, bool>> trees;
  std::uint64_t n_features = 0;
  std::uint64_t n_classes = 0;
  bool is_classifier = false;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "MondrianForest"; }
  void write_fields(JsonWriter& w) const override;
  // Box corners of one length within each tree; split features below n_features; n_classes within
  // the class-label bound.
  Status check() const override;
  std::string_view size_settings() const override { return "n_trees, lifetime (a finite one) or training rows"; }
};

Result<std::unique_ptr<SerializableModel>> read_mondrian_forest_record(JsonReader& r);

void write_mondrian_tree(JsonWriter& w, const MondrianArena& tree);
Status read_mondrian_tree(JsonReader& r, MondrianArena& tree);

}  // namespace torvo
