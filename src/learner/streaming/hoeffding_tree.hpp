// The Hoeffding tree (identifier "hoeffding_tree"): an incremental classification tree that learns one
// row at a time. Every leaf keeps class counts and, per feature, Gaussian statistics of the feature
// per class; every `grace_period` rows a leaf scores a split at each feature's mean and splits when
// the Hoeffding bound says the best feature beats the second. Record kind "HoeffdingTree"; the same
// learner value is a member of the adaptive random forest.
//
// The tree lives in an arena (a vector of nodes, the root at index 0): with `grace_period` 1 the
// depth grows with the rows, so every walk (descent, copy, writing, destruction) is iterative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/serializable_model.hpp"

namespace torvo {

class JsonWriter;

// The statistics of one class for one feature at a leaf.
struct ClassStat {
  double sum = 0.0;
  double sum_sq = 0.0;
  std::uint64_t count = 0;
  bool operator==(const ClassStat&) const = default;
};

// One tracked feature at a leaf; its class entries sit in the leaf's flat `class_stats`.
struct StatSlot {
  std::uint64_t feature = 0;
  double min_val = 0.0;
  double max_val = 0.0;
  bool operator==(const StatSlot&) const = default;
};

inline constexpr std::size_t kNoChild = static_cast<std::size_t>(-1);

// A leaf (no children) or a split. A row goes left when row[feature] <= threshold, right otherwise
// (NaN included).
struct HNode {
  // Split fields.
  std::uint64_t feature = 0;
  double threshold = 0.0;
  std::size_t left = kNoChild;
  std::size_t right = kNoChild;
  // Leaf fields.
  std::vector<std::uint64_t> counts;
  std::uint64_t n_seen = 0;
  std::uint64_t depth = 0;
  // Tracked features in ascending order, allocated at the leaf's first learned row; empty: none yet.
  std::vector<StatSlot> slots;
  // slots.size() × stat_width entries, slot outer, class inner.
  std::vector<ClassStat> class_stats;
  std::size_t stat_width = 0;

  bool is_leaf() const { return left == kNoChild; }
  static HNode new_leaf(std::uint64_t n_classes, std::uint64_t depth);
  // The split threshold of slot k: the mean of every value learned, or the midpoint of the range
  // when no class entry counted a value.
  double best_threshold(std::size_t k) const;
};

// An arena tree; empty means no root.
struct HTree {
  std::vector<HNode> nodes;

  bool has_root() const { return !nodes.empty(); }
  // The leaf index a row reaches from the root.
  std::size_t leaf_of(const double* row) const;
  // (class, probabilities) of the leaf the row reaches: class frequencies and the most frequent class
  // (ties to the higher index); an empty leaf gives uniform probabilities and the highest class.
  std::size_t predict_class(const double* row, double* probabilities) const;
  // The class of predict_class alone.
  std::size_t predict_label(const double* row) const;
};

class HoeffdingTree : public Learner {
 public:
  double delta = 1e-7;
  std::uint64_t grace_period = 200;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::vector<std::uint64_t>> feature_subset;
  // Learning state.
  HTree tree;
  std::uint64_t n_classes = 0;
  std::uint64_t n_features = 0;

  std::string_view id() const override { return "hoeffding_tree"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override;
  LearnerCapabilities properties() const override { return *capabilities_for("hoeffding_tree"); }

  // Learns one row (its length is the feature count) with class count `n`.
  void learn_one(std::span<const double> row, std::uint64_t label, std::uint64_t n);

 private:
  // The features a leaf tracks for rows of the current length (cached per length).
  const std::vector<std::uint64_t>& tracked_features(std::size_t row_length);
  std::vector<std::uint64_t> tracked_;
  std::size_t tracked_for_ = kNoChild;
};

// The refusal of a `grace_period` of 0 (the split schedule divides by it); shared with the forest.
std::optional<TorvoError> refuse_zero_grace_period(std::uint64_t grace_period);

class TrainedHoeffdingTree : public SerializableModel {
 public:
  HTree tree;
  std::uint64_t n_features = 0;
  std::uint64_t n_classes = 0;

  Result<Prediction> predict(const Matrix& x) const override;
  std::unique_ptr<SerializableModel> to_serializable() const override;
  std::string_view model_type() const override { return "HoeffdingTree"; }
  void write_fields(JsonWriter& w) const override;
  // A root, split features below n_features, leaf counts of n_classes entries.
  Status check() const override;
  std::string_view size_settings() const override { return "max_depth (or a larger grace_period)"; }
};

Result<std::unique_ptr<SerializableModel>> read_hoeffding_tree_record(JsonReader& r);

// The node form {"Leaf": {...}} / {"Split": {...}} of a whole tree (which must have a root). The
// writer stops descending at its first fault.
void write_hnode_tree(JsonWriter& w, const HTree& tree);
Status read_hnode_tree(JsonReader& r, HTree& tree);
// The rules a loaded tree must keep for prediction: split features below n_features; leaf statistics
// as wide as the leaf's counts. Answers the first broken rule's text.
std::optional<std::string> tree_fault(const HTree& tree, std::uint64_t n_features);

// The member record of the adaptive random forest: the learner's fields.
void write_hoeffding_learner(JsonWriter& w, const HoeffdingTree& learner);
Result<HoeffdingTree> read_hoeffding_learner(JsonReader& r);

}  // namespace torvo
