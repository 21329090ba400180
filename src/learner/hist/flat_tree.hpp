// A histogram booster's tree laid out for walking many rows at once: per node its threshold, feature
// and right child in flat arrays, both children side by side, leaves that point to themselves, and a
// fixed number of steps (the tree's depth), so a block of rows advances one level per pass with no
// branch on the data. Rows are read in place or from a column-major copy of a block, where the lanes
// of a walk sit side by side. Each row reaches the same leaf as `XGBTree::find_leaf`.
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

  // Rows of a column block, the block walk's layout: a column's cells kColumnStride apart (one
  // cache line more than the rows, so the columns of a row do not crowd a few cache sets).
  static constexpr std::size_t kBlockRows = 128;
  static constexpr std::size_t kColumnStride = kBlockRows + 8;
  // Fills `columns` (p x kColumnStride, column-major) from rows [lo, lo + count) of the row-major
  // `x` (p columns), count <= kBlockRows; true when some cell is missing.
  static bool load_block(const double* x, std::size_t p, std::size_t lo, std::size_t count, double* columns);
  // Levels every walk descends: the tree's depth.
  std::size_t steps() const { return steps_; }
  // False when the tree is walked node by node (category splits, or a feature past what a block
  // offset holds): leaf_values only.
  bool walks_blocks() const { return !cell_.empty(); }
  // out[r] = the leaf weight row r of the `count` rows loaded by load_block reaches; `missing` as
  // load_block returned (without missing cells a step skips the missing-value rule).
  void block_leaf_values(const double* columns, std::size_t count, bool missing, double* out) const;

 private:
  template <bool Missing>
  std::uint32_t step(std::uint32_t at, double v) const;
  template <bool Block, bool Missing, std::size_t... L>
  void walk_lanes(const double* cells, std::size_t p, double* out, std::index_sequence<L...>) const;
  template <bool Block, bool Missing>
  void walk(const double* cells, std::size_t p, std::size_t count, double* out) const;

  // Per node, breadth first so that a split's left child is the node before its right child; a leaf
  // is its own right child with a NaN threshold, so it sends every row back to itself.
  const XGBTree* source_;           // walked node by node when it has category splits
  std::vector<double> threshold_;   // a present value at or above it goes right
  std::vector<std::uint32_t> right_;
  std::vector<std::uint32_t> feature_;
  std::vector<std::uint32_t> cell_;     // the feature's offset in a column block
  std::vector<std::uint8_t> nan_right_;  // 1 when a missing value goes right
  std::vector<double> leaf_;        // the weight (leaves only)
  std::size_t steps_ = 0;
};

// One flat form per tree, in list order.
std::vector<FlatTree> flatten_trees(const std::vector<XGBTree>& trees);

// scores[i * stride + offset] = leaf * lr + scores[...] for every row of x, in parallel row blocks.
void add_tree_scores(const FlatTree& tree, const Matrix& x, double lr, std::vector<double>& scores,
                     std::size_t stride, std::size_t offset);

}  // namespace torvo
