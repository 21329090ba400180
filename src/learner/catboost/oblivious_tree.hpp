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

// A grown-on row as a level's passes read it: its offset in its row block and its rounded gradient
// and hessian.
struct ObliviousRowEntry {
  std::uint32_t offset;
  float gh[2];
};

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
  Candidate best_split(std::size_t f, double lambda, const std::vector<float>& level) const;
  // f(t) for t in [0, blocks): in parallel on a large level.
  template <class F>
  void run_blocks(std::size_t blocks, F&& f) const;
  std::size_t row_blocks() const;
  void split_partitions(std::size_t feature, std::size_t bin, bool missing_left, const double* gradients,
                        const double* hessians);
  void pick_small_children();
  void level_histograms(std::size_t parents, double lambda, std::vector<Candidate>& candidates);
  void sweep_group(std::size_t group, std::size_t slice, float* level) const;
  std::size_t slices_wanted() const;
  void set_groups(std::size_t groups);
  // Group k's sums of partition `part` in a level buffer of `parts` partitions: a (grad, hess) pair
  // of floats per slot.
  float* group_hist(std::vector<float>& level, std::size_t parts, std::size_t k, std::size_t part) const {
    return level.data() + parts * group_start_[k] + part * 2 * group_width_[k];
  }
  const float* group_hist(const std::vector<float>& level, std::size_t parts, std::size_t k, std::size_t part) const {
    return level.data() + parts * group_start_[k] + part * 2 * group_width_[k];
  }

  const HistBins& bins_;
  std::size_t p_;
  std::vector<std::size_t> offset_;  // per feature: its first slot (bins, then one missing slot)
  std::vector<std::size_t> n_bins_;  // per feature
  bool parallel_ = false;
  // A level's histograms lie group by group, each group's own block of every partition's sums, with
  // a cache line of space between blocks: threads summing different groups never write one line.
  std::size_t groups_ = 0;
  std::vector<std::size_t> group_lo_;      // per group: its first feature (then one past the last)
  std::vector<std::size_t> group_width_;   // per group: slots of one partition's sums
  std::vector<std::size_t> group_start_;   // per group: floats before its block, per partition
  std::vector<std::size_t> group_of_;      // per feature: its group
  std::vector<std::size_t> local_offset_;  // per feature: its first slot within its group's sums
  // The grown-on rows in the order given, with their rounded derivatives (gradient and hessian side
  // by side) and current partitions. Rows never move: a partition's rows are those with its number,
  // in this order, so every sum over a partition adds its rows in the order given whatever the
  // thread count.
  std::vector<std::size_t> rows_;
  std::vector<float> gh_;
  std::vector<std::uint32_t> part_;
  std::vector<std::size_t> count_;   // rows per partition
  std::vector<std::uint8_t> small_;  // per partition of the level: its histogram is scanned
  bool identity_ = false;             // rows_[j] == j for every j
  // Each block's rows grouped by partition, keeping their order: a row's offset in its block and its
  // rounded derivatives. Block t's rows of partition c start at seg_start_[t * parts + c].
  using Entry = ObliviousRowEntry;
  std::vector<Entry> order_;
  std::vector<std::size_t> seg_start_;
  // The rows' exact (gradient, hessian) pairs, grouped as `order_` by the last level's split.
  std::vector<double> leaf_gh_;
  // The segments a level's histograms read, slice by slice: every scanned partition's rows of each
  // block, in block order.
  struct Segment {
    std::size_t block, first, size;
    std::uint32_t part;
  };
  std::size_t slices_ = 1;
  std::vector<std::uint8_t> slice_of_;  // per scanned partition: its slice
  std::vector<std::vector<Segment>> scan_;
  std::vector<std::size_t> block_counts_;  // per row block: its rows of each partition
  std::vector<float> hist_, hist_next_;     // a level's sums, laid out by group (above)
  std::vector<std::uint32_t> row_leaf_;
  // Per feature group of a many-thread pool: its features' slots (codes with the missing code
  // mapped to its slot), row by row (empty on one thread).
  std::vector<std::vector<std::uint8_t>> group_codes_;
};

// One tree grown from scratch (a fresh grower).
ObliviousTree build_oblivious_tree(const HistBins& bins, std::span<const double> gradients,
                                   std::span<const double> hessians, double lambda, std::span<const std::size_t> rows,
                                   std::uint64_t depth, std::size_t n_features);

}  // namespace torvo
