// A compact copy of a forest's split structure for prediction: 24 bytes per node instead of the
// full node record, so many trees stay in cache while blocks of rows pass through them.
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
  double leaf_value(std::size_t t, std::uint32_t leaf) const { return nodes_[first_[t] + leaf].threshold; }

 private:
  struct PackedNode {
    double threshold;  // a Value leaf keeps its number here
    std::uint32_t feature;
    std::uint32_t left;   // a leaf points at itself, so a step from a leaf stays there
    std::uint32_t right;
  };
  std::vector<PackedNode> nodes_;
  std::vector<std::size_t> first_;  // first node of tree t
  std::vector<std::size_t> depth_;  // depth of tree t: steps that bring every row to a leaf
};

}  // namespace torvo
