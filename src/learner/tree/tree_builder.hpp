// The CART builder: grows one binary tree over a list of training rows with Gini impurity
// (classification) or variance reduction (regression), with or without row weights; exhaustive
// thresholds or one random threshold per feature; optionally a random feature subset per node; and
// an importance accumulator (impurity decrease times node size).
//
// Growing is iterative in pre-order (a node, its whole left subtree, then its right subtree), which
// fixes the order of random draws and of importance sums. The builder validates nothing: callers
// refuse NaN in x first and size every input (labels < class count, rows inside the data,
// n_features <= columns and <= feature_importances.size()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "learner/tree/column_data.hpp"
#include "learner/tree/node.hpp"
#include "learner/tree/row_partition.hpp"
#include "learner/tree/split_record.hpp"
#include "platform/matrix.hpp"
#include "platform/random_stream.hpp"

namespace torvo {

struct TreeBuilder {
  std::optional<std::uint64_t> max_depth;     // a node at this depth or deeper becomes a leaf
  std::optional<std::uint64_t> max_features;  // features searched per node; absent: all
  std::vector<double> feature_importances;    // accumulator: caller puts in zeros, takes after build
  std::uint64_t min_samples_split = 2;
  std::uint64_t min_samples_leaf = 1;
  std::uint64_t n_features = 0;               // features are columns 0 .. n_features - 1
  bool random_thresholds = false;
  // Optional ranks of x's columns: faster sorting. Ranks made from x also stand for its values in
  // exhaustive searches, which then read x only for the chosen thresholds (any layout serves).
  const ColumnRanks* ranks = nullptr;
  // Without `ranks`: rank the columns from the root's sorts (every feature searched there) and sort
  // every later node by rank. Exhaustive thresholds and all features per node only.
  bool rank_at_root = false;
  // Search a large node's features in parallel over the shared pool (exhaustive thresholds only);
  // the tree is the same on any thread count. For single trees: forests already grow trees in parallel.
  bool parallel_search = false;
  // Bytes a random-threshold build may spend on copies of a node's columns (a speed setting only).
  std::size_t column_budget = RowPartition::kColumnBudget;

  Tree build_classifier(MatrixView x, std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                        std::size_t n_classes, std::uint64_t depth, RandomStream& rng);
  Tree build_classifier_weighted(MatrixView x, std::span<const std::uint64_t> labels, std::span<const double> weights,
                                 std::span<const std::size_t> rows, std::size_t n_classes, std::uint64_t depth,
                                 RandomStream& rng);
  Tree build_regressor(MatrixView x, std::span<const double> targets, std::span<const std::size_t> rows,
                       std::uint64_t depth, RandomStream& rng);
  Tree build_regressor_weighted(MatrixView x, std::span<const double> targets, std::span<const double> weights,
                                std::span<const std::size_t> rows, std::uint64_t depth, RandomStream& rng);

  // Features searched at one node: distinct_indices(n_features, max_features) in draw order when
  // max_features < n_features, else 0 .. n_features - 1 without a draw.
  std::vector<std::size_t> candidate_features(RandomStream& rng) const;
};

double gini(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows, std::size_t n_classes);
double gini_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                     std::span<const std::size_t> rows, std::size_t n_classes);
// Weighted variance of the targets of the rows; NaN for an empty list.
double wmse(std::span<const double> targets, std::span<const double> weights, std::span<const std::size_t> rows);
LeafValue classification_leaf(std::span<const std::uint64_t> labels, std::span<const std::size_t> rows,
                              std::size_t n_classes);
LeafValue classification_leaf_weighted(std::span<const std::uint64_t> labels, std::span<const double> weights,
                                       std::span<const std::size_t> rows, std::size_t n_classes);
// The listed rows of positive weight, in order (repeats kept); when none, every positive-weight row
// of 0 .. n - 1 ascending.
std::vector<std::size_t> retain_positive_weight(std::vector<std::size_t> rows, std::span<const double> weights,
                                                std::size_t n);

}  // namespace torvo
