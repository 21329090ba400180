/*
 * Implements the row partition's operations. The copied window [win_begin_, win_end_) is state
 * shared by every call: column blocks, targets and weights are indexed relative to win_begin_. A
 * caller must therefore make copy_columns cover a node's segment before passing columns = true to
 * reorder or partition.
 */
#include "learner/tree/row_partition.hpp"

#include "learner/tree/random_screen.hpp"

namespace torvo {

void RowPartition::reset(std::span<const std::size_t> rows) {
  rows_.assign(rows.begin(), rows.end());
  row_tmp_.resize(rows_.size());
  // Emptying the copies and the window makes covers() false until copy_columns succeeds again.
  cols_.clear();
  y_.clear();
  w_.clear();
  n_features_ = 0;
  win_begin_ = win_end_ = 0;
}

bool RowPartition::copy_columns(std::size_t begin, std::size_t end, MatrixView x, std::size_t n_features,
                                std::span<const double> targets, std::span<const double> weights,
                                std::size_t budget) {
  const std::size_t cap = end - begin;
  const std::size_t per_row = n_features + (targets.empty() ? 0 : 1) + (weights.empty() ? 0 : 1);
  // cap < 2 is tested first, so the division never sees zero. Dividing instead of multiplying
  // keeps the size test free of overflow. E.g. 10 features plus targets, 1000 rows and the default
  // budget give 11 <= 8388608 / 8 / 1000 = 1048, so the segment is copied.
  if (cap < 2 || n_features == 0 || per_row > budget / sizeof(double) / cap) return false;
  n_features_ = n_features;
  win_begin_ = begin;
  win_end_ = end;
  cols_.resize(n_features * cap);
  // These buffers only grow, so later smaller windows reuse them as scratch for up to cap entries.
  if (col_tmp_.size() < cap) {
    col_tmp_.resize(cap);
    inverse_.resize(cap);
  }
  const std::size_t* rows = rows_.data() + begin;
  for (std::size_t f = 0; f < n_features; ++f) {
    const double* col = x.column(f);
    const std::size_t stride = x.row_stride;
    double* out = cols_.data() + f * cap;
    for (std::size_t i = 0; i < cap; ++i) out[i] = col[rows[i] * stride];
  }
  // Targets and weights follow the rows the same way, so a node reads them contiguously.
  y_.clear();
  w_.clear();
  if (!targets.empty()) {
    y_.resize(cap);
    for (std::size_t i = 0; i < cap; ++i) y_[i] = targets[rows[i]];
  }
  if (!weights.empty()) {
    w_.resize(cap);
    for (std::size_t i = 0; i < cap; ++i) w_[i] = weights[rows[i]];
  }
  return true;
}

void RowPartition::reorder(std::size_t begin, std::size_t n, std::size_t k, const std::uint32_t* order,
                           bool columns, double* left_ranges, double* right_ranges) {
  std::size_t* seg = rows_.data() + begin;
  // order[i] is the old position that moves to position i; row_tmp_ was sized by reset to the
  // whole list.
  for (std::size_t i = 0; i < n; ++i) row_tmp_[i] = seg[order[i]];
  std::copy(row_tmp_.begin(), row_tmp_.begin() + static_cast<std::ptrdiff_t>(n), seg);
  if (!columns) return;
  const std::size_t cap = win_end_ - win_begin_;
  const std::size_t at = begin - win_begin_;
  double* tmp = col_tmp_.data();
  // Scattered writes through the inverse order rather than gathered reads: the loads then
  // stream, and a missed store does not stall the loop.
  std::uint32_t* dest = inverse_.data();
  // order must be a permutation of [0, n). E.g. order = {2,0,1} gives dest = {1,2,0}, so tmp[1] =
  // col[0] and new position 0 receives col[2].
  for (std::size_t i = 0; i < n; ++i) dest[order[i]] = static_cast<std::uint32_t>(i);
  for (std::size_t f = 0; f < n_features_; ++f) {
    double* col = cols_.data() + f * cap + at;
    for (std::size_t i = 0; i < n; ++i) tmp[dest[i]] = col[i];
    std::memcpy(col, tmp, n * sizeof(double));
    value_range(col, k, left_ranges[2 * f], left_ranges[2 * f + 1]);
    value_range(col + k, n - k, right_ranges[2 * f], right_ranges[2 * f + 1]);
  }
  for (std::vector<double>* col : {&y_, &w_}) {
    if (col->empty()) continue;
    double* s = col->data() + at;
    for (std::size_t i = 0; i < n; ++i) tmp[dest[i]] = s[i];
    std::memcpy(s, tmp, n * sizeof(double));
  }
}

void RowPartition::partition(std::size_t begin, std::size_t n, const double* v, double threshold, bool columns) {
  side_.resize(rows_.size());
  std::uint8_t* left = side_.data();
  for (std::size_t i = 0; i < n; ++i) left[i] = v[i] <= threshold;
  // Flags are read by position, so the same flags split the rows and every copied column
  // identically.
  auto by_side = [left](std::size_t i, auto) { return left[i] != 0; };
  stable_split(rows_.data() + begin, n, row_tmp_.data(), by_side);
  if (!columns) return;
  const std::size_t cap = win_end_ - win_begin_;
  const std::size_t at = begin - win_begin_;
  for (std::size_t g = 0; g < n_features_; ++g)
    stable_split(cols_.data() + g * cap + at, n, col_tmp_.data(), by_side);
}

}  // namespace torvo
