// CART trees as one flat array of nodes (root at position 0, nodes in pre-order, children after their
// parent). Building, routing, copying, saving and destroying never recurse, so a tree of any depth
// is safe on a pool thread's small stack.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torvo {

// The payload of a leaf: the predicted class with the class distribution, or a number.
struct LeafValue {
  enum class Kind : std::uint8_t { Class, Value };
  Kind kind = Kind::Value;
  std::uint64_t class_index = 0;       // Class
  std::vector<double> probabilities;   // Class: one per class, position = class label
  double value = 0.0;                  // Value

  static LeafValue make_class(std::uint64_t class_index, std::vector<double> probabilities);
  static LeafValue make_value(double value);
  bool operator==(const LeafValue&) const = default;
};

enum class NodeKind : std::uint8_t { Split, ClassLeaf, ValueLeaf };

// A leaf's `left` and `right` are its own position and its `feature` is 0, so a step of routing
// from a leaf stays there: batch routing runs without a branch per row.
struct Node {
  NodeKind kind = NodeKind::ValueLeaf;
  std::uint32_t left = 0;          // Split: position of the left child
  std::uint32_t right = 0;         // Split: position of the right child
  std::uint64_t feature = 0;       // Split: column index into the row
  double threshold = 0.0;          // Split: a value at or below goes left
  std::uint64_t class_index = 0;   // ClassLeaf
  double value = 0.0;              // ValueLeaf
  std::uint64_t proba_offset = 0;  // ClassLeaf: its probabilities in Tree::probability_store()
  std::uint64_t proba_count = 0;

  bool is_leaf() const { return kind != NodeKind::Split; }
  // The child a value goes to: left when value <= threshold, right otherwise (also for NaN).
  // Arithmetic select: the direction is data-dependent and would defeat branch prediction.
  std::uint32_t child_for(double value) const {
    const std::uint32_t go_right = !(value <= threshold);
    return left ^ ((left ^ right) & (0u - go_right));
  }
};

class Tree {
 public:
  static constexpr std::uint32_t kMaxNodes = 0xFFFFFFFFu;

  // Building: append nodes in pre-order; a split's children are attached once they exist.
  std::uint32_t add_split(std::uint64_t feature, double threshold);
  void set_left(std::uint32_t split, std::uint32_t child) { nodes_[split].left = child; }
  void set_right(std::uint32_t split, std::uint32_t child) { nodes_[split].right = child; }
  void set_split(std::uint32_t split, std::uint64_t feature, double threshold) {
    nodes_[split].feature = feature;
    nodes_[split].threshold = threshold;
  }
  std::uint32_t add_class_leaf(std::uint64_t class_index, std::span<const double> probabilities);
  std::uint32_t add_value_leaf(double value);
  std::uint32_t add_leaf(const LeafValue& leaf);

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  const Node& node(std::size_t i) const { return nodes_[i]; }
  const Node& root() const { return nodes_.front(); }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::span<const double> probabilities(const Node& leaf) const {
    return {probability_store_.data() + leaf.proba_offset, static_cast<std::size_t>(leaf.proba_count)};
  }
  const std::vector<double>& probability_store() const { return probability_store_; }
  LeafValue leaf_value(std::size_t i) const;
  // The largest magnitude among the Value leaves (NaN when one is NaN); 0 without any.
  double largest_leaf_magnitude() const;

  // Overwrites a Value leaf's number in place (leaf refits of boosting).
  void set_leaf_value(std::size_t i, double value) { nodes_[i].value = value; }

  // Position of the leaf a row reaches: at a split, a value at or below the threshold goes left,
  // a greater value and NaN go right. Every split's feature must lie inside the row.
  std::size_t leaf_index(const double* row) const {
    std::size_t i = 0;
    const Node* nodes = nodes_.data();
    while (nodes[i].kind == NodeKind::Split) {
      const Node& n = nodes[i];
      i = n.child_for(row[n.feature]);
    }
    return i;
  }
  const Node& route(const double* row) const { return nodes_[leaf_index(row)]; }
  // Leaf positions of n rows starting at x, one every row_stride values, with row_length values
  // each (at least every split's feature + 1). Interleaves rows so their walks overlap.
  void leaf_indices(const double* x, std::size_t n, std::size_t row_stride, std::size_t row_length,
                    std::uint32_t* out) const;
  const Node& route(std::span<const double> row) const { return route(row.data()); }

  // The same tree with its nodes in pre-order (left child right after its parent), as the builder
  // lays them out. Children must come after their parent.
  Tree in_preorder() const;

  // Gives back the storage that growing reserved beyond the nodes: a grown tree is kept as long as
  // its model, and doubling leaves up to half of it unused.
  void release_spare_capacity() {
    nodes_.shrink_to_fit();
    probability_store_.shrink_to_fit();
  }

  // A deep copy (the tree is a value; copying shares nothing).
  Tree clone() const { return *this; }

  // Why a tree read from a file cannot be used by a predictor with `n_features` columns whose
  // leaves must all be of `leaf_kind` (and, for class leaves, carry one common probability count);
  // nothing when it is sound. Also checks that children come after their parent (routing ends).
  std::optional<std::string> problem(std::size_t n_features, NodeKind leaf_kind) const;
  // The probability count of the first class leaf (0 when there is none).
  std::size_t class_count() const;
  std::size_t depth() const;

  bool operator==(const Tree& other) const;

 private:
  std::uint32_t push(Node node);

  std::vector<Node> nodes_;
  std::vector<double> probability_store_;
};

}  // namespace torvo
