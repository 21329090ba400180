// Oblivious trees laid out for scoring blocks of rows: per tree its level features, thresholds and
// missing-value bits side by side, so a row's leaf index is a chain of comparisons with no branch.
// Each row gets the same index as `ObliviousTree::leaf_index`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/catboost/oblivious_tree.hpp"

namespace torvo {

class ObliviousWalk {
 public:
  explicit ObliviousWalk(const std::vector<ObliviousTree>& trees) {
    first_.reserve(trees.size() + 1);
    first_.push_back(0);
    for (const ObliviousTree& t : trees) {
      for (std::size_t i = 0; i < t.splits.size(); ++i) {
        features_.push_back(t.splits[i].first);
        thresholds_.push_back(t.splits[i].second);
        missing_bit_.push_back(i < t.nan_left.size() && !t.nan_left[i] ? 1 : 0);
      }
      first_.push_back(features_.size());
      weights_.push_back(t.leaf_weights.data());
    }
  }

  // Fills `columns` (level_columns() rows x p, column-major) from rows [lo, lo + count) of the
  // row-major matrix `x` (p columns), count <= kRows: the layout leaf_values reads.
  static constexpr std::size_t kRows = 128;
  static void load_columns(const double* x, std::size_t p, std::size_t lo, std::size_t count, double* columns) {
    for (std::size_t r = 0; r < count; ++r)
      for (std::size_t c = 0; c < p; ++c) columns[c * kRows + r] = x[(lo + r) * p + c];
  }

  // out[r] = tree t's leaf weight for row r of the `count` rows loaded into `columns`. Levels run
  // outside, rows inside: each level is one compare over contiguous values, with no branch.
  void leaf_values(std::size_t t, const double* columns, std::size_t count, double* out) const {
    const std::size_t begin = first_[t];
    const std::size_t end = first_[t + 1];
    std::uint64_t index[kRows] = {};
    for (std::size_t i = begin; i < end; ++i) {
      const double* v = columns + features_[i] * kRows;
      const double threshold = thresholds_[i];
      const std::uint64_t missing = missing_bit_[i];
      for (std::size_t r = 0; r < count; ++r) {
        // v >= threshold is false for a missing v, which then takes the level's own bit.
        const std::uint64_t bit = static_cast<std::uint64_t>(v[r] >= threshold) |
                                  (static_cast<std::uint64_t>(v[r] != v[r]) & missing);
        index[r] = 2 * index[r] + bit;
      }
    }
    const double* weights = weights_[t];
    for (std::size_t r = 0; r < count; ++r) out[r] = weights[index[r]];
  }

 private:
  std::vector<std::size_t> first_;  // tree t's levels at [first_[t], first_[t + 1])
  std::vector<std::uint64_t> features_;
  std::vector<double> thresholds_;
  std::vector<std::uint64_t> missing_bit_;
  std::vector<const double*> weights_;
};

}  // namespace torvo
