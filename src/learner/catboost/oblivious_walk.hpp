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

  // out[i] = tree t's leaf weight for row lo + i of the row-major matrix `x` (p columns).
  void leaf_values(std::size_t t, const double* x, std::size_t p, std::size_t lo, std::size_t hi, double* out) const {
    const std::size_t begin = first_[t];
    const std::size_t levels = first_[t + 1] - begin;
    const std::uint64_t* features = features_.data() + begin;
    const double* thresholds = thresholds_.data() + begin;
    const std::uint8_t* missing = missing_bit_.data() + begin;
    const double* weights = weights_[t];
    for (std::size_t r = lo; r < hi; ++r) {
      const double* row = x + r * p;
      std::size_t index = 0;
      for (std::size_t i = 0; i < levels; ++i) {
        const double v = row[features[i]];
        // v >= threshold is false for a missing v, which then takes the level's own bit.
        const std::size_t bit = static_cast<std::size_t>(v >= thresholds[i]) | (static_cast<std::size_t>(v != v) & missing[i]);
        index = 2 * index + bit;
      }
      out[r - lo] = weights[index];
    }
  }

 private:
  std::vector<std::size_t> first_;  // tree t's levels at [first_[t], first_[t + 1])
  std::vector<std::uint64_t> features_;
  std::vector<double> thresholds_;
  std::vector<std::uint8_t> missing_bit_;
  std::vector<const double*> weights_;
};

}  // namespace torvo
