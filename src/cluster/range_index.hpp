// Exact fixed-radius neighbour search for DBSCAN: the rows j with eps >= distance(i, j), ascending.
//
// A grid over the first (up to three) columns only prunes: a row is returned exactly when the full
// distance of euclidean_distance passes eps >= distance, the test the brute-force search makes.
// The grid's cells are wide enough that rounding can never place a qualifying row outside the
// searched cells (see range_index.cpp). Inputs the grid cannot serve safely fall back to brute force.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/matrix.hpp"

namespace torvo {

// The reference search: every row tested in ascending order. NaN distances never qualify.
void brute_force_range_query(const Matrix& x, std::size_t i, double eps, std::vector<std::size_t>& out);

class RangeIndex {
 public:
  // `x` must outlive the index.
  RangeIndex(const Matrix& x, double eps);

  // Replaces `out` with the neighbours of row i, ascending (row i itself when its distance is 0).
  void query(std::size_t i, std::vector<std::size_t>& out) const;

  bool uses_grid() const { return mode_ == Mode::Grid; }

 private:
  static constexpr std::size_t kMaxDims = 3;
  using Key = std::array<std::int64_t, kMaxDims>;
  enum class Mode { Nothing, BruteForce, Grid };

  bool build_grid();
  Key key_of(const double* row) const;

  const Matrix& x_;
  double eps_;
  Mode mode_ = Mode::BruteForce;
  std::size_t dims_ = 0;
  std::array<double, kMaxDims> origin_{};
  std::array<double, kMaxDims> width_{};
  std::vector<char> indexed_;            // per row: finite, so in a cell
  std::vector<Key> cell_keys_;           // sorted, distinct
  std::vector<std::size_t> cell_start_;  // rows of cell c: rows_[cell_start_[c] .. cell_start_[c + 1])
  std::vector<std::size_t> rows_;        // ascending within a cell
};

}  // namespace torvo
