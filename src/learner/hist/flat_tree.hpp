// A histogram booster's tree laid out for walking many rows at once: 16-byte nodes with both
// children side by side, leaves that point to themselves, and a fixed number of steps (the tree's
// depth), so a block of rows advances one level per pass with no branch on the data. Each row
// reaches the same leaf as `XGBTree::find_leaf`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "learner/hist/xgb_model.hpp"

namespace torvo {

class FlatTree {
 public:
  explicit FlatTree(const XGBTree& tree);

  // out[i] = the leaf weight row lo + i of the row-major matrix `x` (p columns) reaches, for
  // i < hi - lo.
  void leaf_values(const double* x, std::size_t p, std::size_t lo, std::size_t hi, double* out) const;

 private:
  struct Node {
    double threshold;         // a present value at or above it goes right; NaN on leaves
    std::uint32_t feature;    // 0 on leaves
    std::uint32_t link;       // left child << 1 | a missing value goes right; a leaf links to itself
  };

  static std::uint32_t step(const Node* nodes, std::uint32_t at, const double* row);
  template <std::size_t... L>
  void walk_lanes(const double* rows, std::size_t p, double* out, std::index_sequence<L...>) const;

  const XGBTree* source_;     // walked node by node when it has category splits
  std::vector<Node> nodes_;
  std::vector<double> leaf_;  // per node: its weight (leaves only)
  std::size_t steps_ = 0;
};

// One flat form per tree, in list order.
std::vector<FlatTree> flatten_trees(const std::vector<XGBTree>& trees);

// scores[i * stride + offset] = leaf * lr + scores[...] for every row of x, in parallel row blocks.
void add_tree_scores(const FlatTree& tree, const Matrix& x, double lr, std::vector<double>& scores,
                     std::size_t stride, std::size_t offset);

}  // namespace torvo
