// Oblivious trees laid out for scoring blocks of rows: per tree its level features, thresholds and
// missing-value bits side by side, so a row's leaf index is a chain of comparisons with no branch.
// Each row gets the same index as `ObliviousTree::leaf_index`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

  // out[r] = tree t's leaf weight for row r of the `count` rows loaded into `columns`. Each level is
  // a compare with no branch: v >= threshold sets the bit, and a missing v (for which that is false)
  // takes the level's own bit.
  void leaf_values(std::size_t t, const double* columns, std::size_t count, double* out) const {
    const std::size_t begin = first_[t];
    const std::size_t end = first_[t + 1];
    const double* weights = weights_[t];
    std::size_t r = 0;
#if defined(__SSE2__)
    // Eight rows at a time, their indices in four registers of two lanes (a lane's all-ones
    // compare result is -1, so index * 2 - bit appends the bit).
    for (; r + 8 <= count; r += 8) {
      __m128i index[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
      for (std::size_t i = begin; i < end; ++i) {
        const double* v = columns + features_[i] * kRows + r;
        const __m128d threshold = _mm_set1_pd(thresholds_[i]);
        const __m128i missing = _mm_set1_epi64x(missing_bit_[i] != 0 ? -1 : 0);
        for (std::size_t k = 0; k < 4; ++k) {
          const __m128d x = _mm_loadu_pd(v + 2 * k);
          const __m128i bit = _mm_or_si128(_mm_castpd_si128(_mm_cmpge_pd(x, threshold)),
                                           _mm_and_si128(_mm_castpd_si128(_mm_cmpunord_pd(x, x)), missing));
          index[k] = _mm_sub_epi64(_mm_add_epi64(index[k], index[k]), bit);
        }
      }
      alignas(16) std::uint64_t lanes[8];
      for (std::size_t k = 0; k < 4; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 2 * k), index[k]);
      for (std::size_t k = 0; k < 8; ++k) out[r + k] = weights[lanes[k]];
    }
#endif
    for (; r < count; ++r) {
      std::uint64_t index = 0;
      for (std::size_t i = begin; i < end; ++i) {
        const double v = columns[features_[i] * kRows + r];
        const std::uint64_t bit =
            static_cast<std::uint64_t>(v >= thresholds_[i]) | (static_cast<std::uint64_t>(v != v) & missing_bit_[i]);
        index = 2 * index + bit;
      }
      out[r] = weights[index];
    }
  }

 private:
  std::vector<std::size_t> first_;  // tree t's levels at [first_[t], first_[t + 1])
  std::vector<std::uint64_t> features_;
  std::vector<double> thresholds_;
  std::vector<std::uint64_t> missing_bit_;
  std::vector<const double*> weights_;
};

}  // namespace torvo
