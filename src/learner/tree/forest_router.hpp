// A compact copy of a forest's split structure for prediction: 16 bytes per node, laid out level by
// level with each split's two children side by side, so a tree of depth 10 fits the first-level
// cache while blocks of rows pass through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "learner/tree/node.hpp"

namespace torvo {

// What a classification prediction of the CART models returns.
enum class ClassOutput {
  LabelsAndProbabilities,
  LabelsOnly,  // no n x k probability matrix is made
};

class ForestRouter {
 public:
  ForestRouter() = default;
  explicit ForestRouter(std::span<const Tree> trees);

  // Leaf positions (in the original tree) of n rows of tree t, starting at x, one row every
  // `row_stride` values. The routing rule is the trees' own: value <= threshold goes left, any
  // other value (NaN too) goes right.
  void leaf_indices(std::size_t t, const double* x, std::size_t n, std::size_t row_stride,
                    std::uint32_t* out) const;
  // The number of the Value leaf at position `leaf` of tree t.
  double leaf_value(std::size_t t, std::uint32_t leaf) const { return values_[first_[t] + leaf]; }

 private:
  struct PackedNode {
    double threshold;      // NaN at a leaf: every value goes right, back to the leaf
    std::uint32_t feature;
    std::uint32_t child;   // the left child; the right one follows it. A leaf holds its own place - 1
  };
  std::vector<PackedNode> nodes_;     // per tree, in level order
  std::vector<std::uint32_t> place_;  // per packed node: its position in the original tree
  std::vector<double> values_;        // per original position: a Value leaf's number
  std::vector<std::size_t> first_;    // first node of tree t
  std::vector<std::size_t> depth_;    // depth of tree t: steps that bring every row to a leaf
};

}  // namespace torvo
