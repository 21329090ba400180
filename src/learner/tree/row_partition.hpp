// The row partition of the CART builder: one array of row indices in which every node's rows are
// one segment, plus (for random-threshold trees) copies of one segment's columns, targets and
// weights in the same order, which move with the rows at every split inside that segment so that
// a node's values of a feature are one contiguous run. Copying a node's segment only once it fits
// the budget keeps a build's memory bounded by the budget, not by rows x features.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "learner/tree/column_data.hpp"

namespace torvo {

// Moves the entries seg[i] for which goes_left(i, seg[i]) holds to the front of seg[0, n), both
// sides keeping their order (tmp holds n entries); returns the left side's size. Branch-free: the
// side of each entry is data-dependent and would defeat branch prediction.
template <class T, class GoesLeft>
std::size_t stable_split(T* seg, std::size_t n, T* tmp, GoesLeft&& goes_left) {
  std::size_t l = 0, r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T x = seg[i];
    const std::size_t left = goes_left(i, x) ? 1 : 0;
    seg[l] = x;
    tmp[r] = x;
    l += left;
    r += 1 - left;
  }
  std::memcpy(seg + l, tmp, r * sizeof(T));
  return l;
}

class RowPartition {
 public:
  // The default budget of the copies (bytes per build): larger nodes gather their values instead.
  static constexpr std::size_t kColumnBudget = std::size_t{8} << 20;
  // Starts from the given row list (one segment: the root).
  void reset(std::span<const std::size_t> rows);
  std::size_t size() const { return rows_.size(); }
  std::span<const std::size_t> segment(std::size_t begin, std::size_t end) const {
    return {rows_.data() + begin, end - begin};
  }

  // Copies the first n_features columns of x, the targets and the weights (either may be empty) of
  // the segment [begin, end) into row-list order, when they fit `budget` bytes; false when not
  // copied. The copies replace any earlier ones: one segment is held at a time.
  bool copy_columns(std::size_t begin, std::size_t end, MatrixView x, std::size_t n_features,
                    std::span<const double> targets, std::span<const double> weights,
                    std::size_t budget = kColumnBudget);
  // The copies hold the segment [begin, end).
  bool covers(std::size_t begin, std::size_t end) const {
    return win_end_ > win_begin_ && begin >= win_begin_ && end <= win_end_;
  }
  // Inside the copied segment only; targets and weights are null where not copied.
  const double* column(std::size_t f, std::size_t begin) const {
    return cols_.data() + f * (win_end_ - win_begin_) + (begin - win_begin_);
  }
  const double* targets(std::size_t begin) const { return copied(y_, begin); }
  const double* weights(std::size_t begin) const { return copied(w_, begin); }

  // Puts the segment [begin, begin + n) in the given order (positions within the segment); the
  // column copies follow when `columns` (the copies must cover the segment), and each child's per-feature (lo, hi) value range of
  // positions [0, k) and [k, n) is written to left_ranges / right_ranges (2 per feature).
  void reorder(std::size_t begin, std::size_t n, std::size_t k, const std::uint32_t* order, bool columns,
               double* left_ranges, double* right_ranges);
  // Moves the rows whose value v[i] <= threshold to the front of the segment, both sides keeping
  // their order; the column copies follow when `columns`.
  void partition(std::size_t begin, std::size_t n, const double* v, double threshold, bool columns);


 private:
  const double* copied(const std::vector<double>& v, std::size_t begin) const {
    return v.empty() || begin < win_begin_ || begin >= win_end_ ? nullptr : v.data() + (begin - win_begin_);
  }

  std::vector<std::size_t> rows_, row_tmp_;
  std::vector<double> cols_, y_, w_, col_tmp_;
  std::size_t n_features_ = 0;
  std::size_t win_begin_ = 0, win_end_ = 0;  // the copied segment
  std::vector<std::uint32_t> inverse_;
  std::vector<std::uint8_t> side_;
};

}  // namespace torvo
