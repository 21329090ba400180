// Exhaustive nearest-neighbour search over stored rows: Euclidean distances, nearest first, equal
// distances in ascending row order and NaN distances after every number. Shared by the k-nearest
// neighbours learner and dynamic ensemble selection.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/matrix.hpp"
#include "platform/nan_last.hpp"
#include "platform/parallel.hpp"

namespace torvo {

// The stored rows, column by column: a query's squared differences are added for many rows at
// once (rows in the vector lanes) while each row still sums its columns in column order.
class NeighbourSearch {
 public:
  // Query rows answered by one pool task (each task keeps its own distance buffer).
  static constexpr std::size_t kQueryBlockRows = 16;
  // Up to this many neighbours a sorted insertion list beats a selection over all rows.
  static constexpr std::size_t kInsertionLimit = 64;

  explicit NeighbourSearch(const Matrix& features)
      : n_(features.rows()), p_(features.cols()), columns_(n_ * p_) {
    for (std::size_t i = 0; i < n_; ++i)
      for (std::size_t j = 0; j < p_; ++j) columns_[j * n_ + i] = features(i, j);
  }

  std::size_t rows() const { return n_; }

  // The min(m, n) nearest rows of `query`, nearest first, into `out`; `dist` is scratch.
  void nearest(const double* query, std::size_t m, std::vector<double>& dist, std::vector<std::size_t>& out) const {
    dist.resize(n_);
    for (std::size_t begin = 0; begin < n_; begin += kDistanceBlockRows) {
      const std::size_t end = std::min(n_, begin + kDistanceBlockRows);
      double* d = dist.data();
      std::fill(d + begin, d + end, -0.0);
      for (std::size_t j = 0; j < p_; ++j) {
        const double q = query[j];
        const double* col = columns_.data() + j * n_;
        for (std::size_t i = begin; i < end; ++i) {
          const double t = col[i] - q;
          d[i] += t * t;
        }
      }
      for (std::size_t i = begin; i < end; ++i) d[i] = std::sqrt(d[i]);
    }
    select_nearest(dist, std::min(m, n_), out);
  }

 private:
  // Rows whose running sums stay in the first-level cache while the columns are walked.
  static constexpr std::size_t kDistanceBlockRows = 2048;

  // The first m rows by (distance with NaN last, index): the list a stable sort by distance would
  // start with, without sorting all n.
  static void select_nearest(const std::vector<double>& d, std::size_t m, std::vector<std::size_t>& out) {
    out.clear();
    if (m == 0) return;
    if (m <= kInsertionLimit) {
      // A row enters only when strictly nearer than the current last one; equal distances keep
      // the earlier (lower) index ahead, as the row indices arrive in ascending order.
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (out.size() == m && !nan_last_less(d[i], d[out.back()])) continue;
        if (out.size() == m) out.pop_back();
        auto at = std::upper_bound(out.begin(), out.end(), i,
                                   [&](std::size_t a, std::size_t b) { return nan_last_less(d[a], d[b]); });
        out.insert(at, i);
      }
      return;
    }
    auto before = [&](std::size_t a, std::size_t b) {
      if (nan_last_less(d[a], d[b])) return true;
      if (nan_last_less(d[b], d[a])) return false;
      return a < b;
    };
    out.resize(d.size());
    std::iota(out.begin(), out.end(), std::size_t{0});
    if (m < out.size()) std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(m - 1), out.end(), before);
    out.resize(m);
    std::sort(out.begin(), out.end(), before);
  }

  std::size_t n_, p_;
  std::vector<double> columns_;
};

// Calls answer(row, neighbours) for every row of x, rows in blocks on the pool (each row is
// answered on its own, so the results do not depend on the thread count).
template <class Answer>
void for_each_query(const Matrix& features, std::uint64_t k, const Matrix& x, Answer&& answer) {
  const NeighbourSearch search(features);
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, search.rows()));
  const std::size_t n = x.rows();
  constexpr std::size_t kQueryBlockRows = NeighbourSearch::kQueryBlockRows;
  const std::size_t blocks = (n + kQueryBlockRows - 1) / kQueryBlockRows;
  parallel_run(blocks, [&](std::size_t b) {
    std::vector<double> dist;
    std::vector<std::size_t> neighbours;
    neighbours.reserve(std::min(m, NeighbourSearch::kInsertionLimit) + 1);
    for (std::size_t i = b * kQueryBlockRows; i < std::min(n, (b + 1) * kQueryBlockRows); ++i) {
      search.nearest(x.data() + i * x.cols(), m, dist, neighbours);
      answer(i, neighbours);
    }
  });
}

}  // namespace torvo
