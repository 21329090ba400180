// Oblivious (symmetric) trees of the CatBoost learner: every node of a level tests the same feature
// against the same threshold, so a tree is a list of level splits plus 2^levels leaf weights, and a
// row's leaf index takes one bit per level (level 0 the most significant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "learner/hist/hist_bins.hpp"

namespace torvo {

struct ObliviousTree {
  std::vector<std::pair<std::uint64_t, double>> splits;  // (feature, threshold), level 0 first
  std::vector<bool> nan_left;                            // per level: a missing value takes bit 0
  std::vector<double> leaf_weights;                      // 2^levels, unscaled
  std::vector<double> gains;                             // per level: the summed gain of its split

  // A present value at or above the threshold sets the level's bit; a missing one sets it only when
  // the level has a `nan_left` entry and that entry is false.
  std::size_t leaf_index(const double* row) const {
    std::size_t index = 0;
    const std::size_t levels = splits.size();
    for (std::size_t i = 0; i < levels; ++i) {
      const double v = row[splits[i].first];
      const bool bit = v == v ? v >= splits[i].second : (i < nan_left.size() && !nan_left[i]);
      index = 2 * index + (bit ? 1 : 0);
    }
    return index;
  }
  double leaf_value(const double* row) const { return leaf_weights[leaf_index(row)]; }

  bool operator==(const ObliviousTree&) const = default;
};

// The gradient and hessian sums of one partition for one feature: one 32-bit float per bin, plus
// those of the partition's missing cells.
struct FeatureHistogram {
  std::vector<float> grad_sums;
  std::vector<float> hess_sums;
  float missing_grad = 0.0f;
  float missing_hess = 0.0f;
};

// The histograms of `rows` for every feature, in feature order: the rounded gradient and hessian of
// each row added in list order, in 32-bit floats.
std::vector<FeatureHistogram> scan_partition_hists(const HistBins& bins, std::span<const double> gradients,
                                                   std::span<const double> hessians,
                                                   std::span<const std::size_t> rows, std::size_t n_features);

// Grows oblivious trees over one binning, reusing its buffers from tree to tree. After `grow`, the
// leaf of every grown-on row is known, so the caller updates training scores without walking the
// tree (a code at most b routes left exactly when the value is below edge b).
class ObliviousGrower {
 public:
  ObliviousGrower(const HistBins& bins, std::size_t n_features);

  ObliviousTree grow(std::span<const double> gradients, std::span<const double> hessians, double lambda,
                     std::span<const std::size_t> rows, std::uint64_t depth);
  // The leaf index of row r of the last grown tree (rows it was not grown on keep stale values).
  std::span<const std::uint32_t> row_leaves() const { return row_leaf_; }

 private:
  struct Candidate {
    std::size_t bin = 0;
    double gain = 0.0;
    bool missing_left = true;
  };

  template <class F>
  void for_features(F&& f) const;
  Candidate best_split(std::size_t f, double lambda) const;
  void split_partitions(std::size_t feature, std::size_t bin, bool missing_left);
  // f(t) for t in [0, blocks): in parallel on a large level.
  template <class F>
  void run_blocks(std::size_t blocks, F&& f) const;
  // Calls f(lo, hi, parent) for contiguous feature ranges covering all features, for each of
  // `parents` partitions, in parallel when the level is large.
  template <class F>
  void for_feature_groups(std::size_t parents, F&& f) const;
  void scan_rows(std::size_t lo, std::size_t hi, std::size_t part, float* hist) const;
  float* hist_of(std::vector<float>& level, std::size_t part) { return level.data() + part * 2 * slots_; }
  const float* hist_of(const std::vector<float>& level, std::size_t part) const {
    return level.data() + part * 2 * slots_;
  }

  const HistBins& bins_;
  std::size_t p_;
  std::vector<std::size_t> offset_;  // per feature: its first slot (bins, then one missing slot)
  std::vector<std::size_t> n_bins_;  // per feature
  std::size_t slots_ = 0;            // slots of one partition's histogram (per gradient and hessian)
  bool parallel_ = false;
  // The rows in partition order with their rounded derivatives; partitions are contiguous ranges.
  std::vector<std::size_t> rows_, rows_next_;
  std::vector<float> g32_, h32_, g32_next_, h32_next_;
  std::vector<std::size_t> begin_, begin_next_;  // partition p holds [begin[p], begin[p + 1])
  std::vector<float> hist_, hist_next_;         // per partition: grad slots, then hess slots
  std::vector<std::uint32_t> row_leaf_;
  // Per feature group of a many-thread pool: its codes, row by row (empty on one thread).
  std::vector<std::vector<std::uint8_t>> group_codes_;
  // Row blocks of a level's split: first row, partition, left rows, where left and right rows go.
  std::vector<std::size_t> block_lo_, block_part_, block_left_, block_out_;
};

// One tree grown from scratch (a fresh grower).
ObliviousTree build_oblivious_tree(const HistBins& bins, std::span<const double> gradients,
                                   std::span<const double> hessians, double lambda, std::span<const std::size_t> rows,
                                   std::uint64_t depth, std::size_t n_features);

}  // namespace torvo
