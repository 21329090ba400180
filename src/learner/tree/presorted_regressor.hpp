// Regression trees for boosting and regression forests, grown from row orders sorted once per fit.
//
// Boosting and regression forests grow many trees over the same matrix, each searching every
// feature with exhaustive thresholds. `PresortedRegressor` sorts every column once; a tree's row
// list (repeats allowed, as in a bootstrap sample) is taken as a list of entries, one per position,
// and each feature's order of the entries comes from the column order. A node's sorted order for a
// feature is then its parent's order split in two (stable), with runs of equal values put back in
// the order of the node's own list. The trees, leaf values and importance additions are exactly
// those of `TreeBuilder::build_regressor` and `build_regressor_weighted` with all features searched
// and exhaustive thresholds, without sorting at every node.
//
// The column orders are shared by copies: copy one grower per concurrent task. With
// `parallel_features` a node's features are searched in parallel, one proposal per feature reduced
// in feature order, so the tree cannot depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "learner/tree/node.hpp"
#include "learner/tree/column_data.hpp"
#include "learner/tree/split_record.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/scratch_sets.hpp"

namespace torvo {

class PresortedRegressor {
 public:
  struct Settings {
    std::optional<std::uint64_t> max_depth;
    std::uint64_t min_samples_split = 2;
    std::uint64_t min_samples_leaf = 1;
    bool parallel_features = false;
  };

  // Sorts the first `n_features` columns of `x`, which holds no NaN and fewer than 2^32 rows.
  PresortedRegressor(MatrixView x, std::size_t n_features, Settings settings);

  // The tree of the listed rows (any order, repeats allowed, fewer than 2^32 entries); `weights`
  // empty means unweighted. Adds gain times node size to `importances` at every split, in pre-order.
  Tree grow(std::span<const double> targets, std::span<const double> weights, std::span<const std::size_t> rows,
            std::span<double> importances);

 private:
  struct Pending {
    std::size_t begin;
    std::size_t end;
    std::uint64_t depth;
    std::uint32_t parent;
    bool is_right;
    std::size_t list_feature;  // the node's entries are this feature's segment; kRootList for the root
  };
  // One searching worker's buffers: the sorted values, targets and weights of a node's segment,
  // and the tie-run bookkeeping of restore_tie_order.
  struct Scratch {
    std::vector<double> sv, sy, sw;
    std::vector<std::uint32_t> run_of;  // per entry: the start of its run of equal values
    std::vector<std::uint32_t> next;    // per run start: the next free position of the run
  };

  void prepare_round(std::span<const std::size_t> rows);
  const std::uint32_t* node_list(const Pending& p) const;
  std::uint32_t* order(std::size_t f) { return order_.data() + f * m_; }
  const double* column(std::size_t f) const { return x_.column(f); }
  double value(std::size_t f, std::uint32_t entry) const { return x_.column(f)[real_[entry] * x_.row_stride]; }

  std::uint32_t grow_node(Tree& tree, const Pending& p, std::vector<Pending>& stack, std::span<double> importances);
  std::uint32_t make_leaf(Tree& tree, const std::uint32_t* list, std::size_t n) const;
  void restore_tie_order(std::size_t f, const std::uint32_t* list, std::uint32_t* order, std::size_t n,
                         Scratch& s) const;
  SplitCandidate sweep(std::size_t f, const std::uint32_t* list, std::size_t begin, std::size_t n, double impurity,
                 double mean, bool fix_ties, Scratch& s);
  void search_features(const Pending& p, const std::uint32_t* list, double impurity, double mean);
  void partition(std::size_t chosen, std::size_t begin, std::size_t end, std::size_t k);

  MatrixView x_;
  std::size_t n_features_;
  Settings settings_;
  // Per feature: rows 0..n-1 by value, ties by row. Shared by copies, never changed.
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> sorted_;

  // One round. An entry is a position in the round's row list.
  std::span<const double> targets_;
  std::span<const double> weights_;
  std::size_t m_ = 0;                    // entries in the round
  std::vector<std::uint32_t> real_;      // per entry: its row
  std::vector<double> ey_, ew_;          // per entry: its target and weight
  std::vector<std::uint32_t> first_;     // per row: start of its entries in by_row_ (n + 1 values)
  std::vector<std::uint32_t> by_row_;    // the entries grouped by row, ascending within a row
  std::vector<std::uint32_t> root_;      // the root's list: entries 0 .. m_ - 1
  std::vector<std::uint32_t> order_;     // per feature, m_ entries; every node is one segment of each
  std::vector<std::uint8_t> left_;       // per entry: goes to the left child
  std::vector<std::uint32_t> scratch_;   // partition buffer
  std::vector<double> node_y_, node_w_;
  ScratchSets<Scratch> workers_;         // one per searching worker (one when searching serially)
  std::vector<SplitCandidate> proposals_;      // per feature, for the current node
  double node_size_ = 0.0;
};

}  // namespace torvo
