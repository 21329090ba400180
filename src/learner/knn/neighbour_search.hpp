// Exhaustive nearest-neighbour search over stored rows: Euclidean distances, nearest first, equal
// distances in ascending row order and NaN distances after every number. Shared by the k-nearest
// neighbours learner and dynamic ensemble selection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/matrix.hpp"
#include "platform/parallel.hpp"

namespace torvo {

// The stored rows packed for the search, built once per trained model: tiles of kTileRows rows, each
// tile column by column, so that a few queries at a time sweep a tile with the rows in the vector
// lanes while every row still sums its columns in column order.
class NeighbourSearch {
 public:
  static constexpr std::size_t kTileRows = 8;
  // Query rows answered by one pool task.
  static constexpr std::size_t kQueryBlockRows = 16;
  // Up to this many neighbours a sorted insertion list beats a selection over all rows.
  static constexpr std::size_t kInsertionLimit = 64;

  explicit NeighbourSearch(const Matrix& features);

  std::size_t rows() const { return n_; }
  std::size_t cols() const { return p_; }

  // For each of the `count` queries (row r at queries + r * p), the min(m, n) nearest rows, nearest
  // first, into out[r]. count is at most kQueryBlockRows.
  void nearest_block(const double* queries, std::size_t count, std::size_t m,
                     std::vector<std::vector<std::size_t>>& out) const;

 private:
  std::size_t n_, p_;
  std::vector<double> tiles_;  // tile t, column j, lane l at (t * p + j) * kTileRows + l; padding lanes 0
};

// The search of a trained model: the one built at fit or load when it matches `features`,
// otherwise (a model assembled by hand) one built now into `local`.
const NeighbourSearch& search_for(const std::shared_ptr<const NeighbourSearch>& built, const Matrix& features,
                                  std::unique_ptr<NeighbourSearch>& local);

// Calls answer(row, neighbours) for every row of x, rows in blocks on the pool (each row is
// answered on its own, so the results do not depend on the thread count).
template <class Answer>
void for_each_query(const NeighbourSearch& search, std::uint64_t k, const Matrix& x, Answer&& answer) {
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, search.rows()));
  const std::size_t n = x.rows();
  constexpr std::size_t kBlock = NeighbourSearch::kQueryBlockRows;
  parallel_run((n + kBlock - 1) / kBlock, [&](std::size_t b) {
    std::vector<std::vector<std::size_t>> neighbours;
    const std::size_t begin = b * kBlock, count = std::min(n, begin + kBlock) - begin;
    search.nearest_block(x.data() + begin * x.cols(), count, m, neighbours);
    for (std::size_t r = 0; r < count; ++r) answer(begin + r, neighbours[r]);
  });
}

template <class Answer>
void for_each_query(const Matrix& features, std::uint64_t k, const Matrix& x, Answer&& answer) {
  for_each_query(NeighbourSearch(features), k, x, answer);
}

}  // namespace torvo
