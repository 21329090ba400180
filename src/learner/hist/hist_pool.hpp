// One histogram buffer per tree level for the depth-wise builder: a node's histograms live in the
// buffer of its depth, a larger child's are the parent's minus its smaller sibling's, and the best
// split over a level's columns is searched in parallel.
//
// Level layout: one block of `stride` = 2 * n_bins + 2 values per position i of the tree's column
// list, at i * stride: n_bins gradient sums, n_bins hessian sums, the missing gradient sum, the
// missing hessian sum. Only a column's own bin count of each run is used; the rest stays 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "learner/hist/hist_bins.hpp"

namespace torvo {

struct SplitCandidate {
  std::size_t feature = 0;
  double threshold = 0.0;  // numeric: edges[feature][bin]; categorical: NaN
  double gain = 0.0;
  bool nan_left = false;
  std::size_t bin = 0;
  std::optional<std::vector<std::uint16_t>> left_cats;
};

// The best split over the histograms of one node laid out as a pool level (`n_bins` per block),
// with the rules of HistPool::find_best; the columns are searched in parallel unless `parallel` is
// false (a small node, whose searches cost less than spreading them). `rows`, the node's row count
// where known, lets a large node walk every bin (best_numeric_split).
std::optional<SplitCandidate> find_best_split_in(std::span<const double> level, std::size_t n_bins,
                                                 std::span<const std::size_t> features, const HistBins& bins,
                                                 double lambda, double gamma, std::span<const std::int8_t> monotone,
                                                 double min_child_weight, bool parallel = true, std::size_t rows = 0);

class HistPool {
 public:
  // `n_bins`: bins reserved per block; `n_positions`: columns in the tree's list.
  void reset(std::size_t n_bins, std::size_t n_positions);

  std::size_t n_bins() const { return n_bins_; }
  std::size_t stride() const { return 2 * n_bins_ + 2; }
  // Level `depth`, allocated the first time a tree reaches it (and kept for later trees).
  std::span<double> level(std::size_t depth);
  // Clears the level to 0 and returns it, ready for a node's own histograms.
  std::span<double> clear_level(std::size_t depth);
  // child[j] = parent[j] - child[j] over the whole level: the sibling's histograms.
  void subtract_in_place(std::size_t parent, std::size_t child);
  // The best split over the level's columns (regularised gain, monotone check on the plain child
  // weights -G / (H + lambda)); among equal gains the later position wins.
  std::optional<SplitCandidate> find_best(std::size_t depth, std::span<const std::size_t> features,
                                          const HistBins& bins, double lambda, double gamma,
                                          std::span<const std::int8_t> monotone, double min_child_weight);

 private:
  std::size_t n_bins_ = 0;
  std::size_t n_positions_ = 0;
  std::vector<std::vector<double>> levels_;
};

}  // namespace torvo
