#include "learner/tree/row_partition.hpp"

#include "learner/tree/random_screen.hpp"

namespace torvo {

void RowPartition::reset(std::span<const std::size_t> rows) {
  rows_.assign(rows.begin(), rows.end());
  row_tmp_.resize(rows_.size());
  cols_.clear();
  y_.clear();
  w_.clear();
  n_features_ = 0;
}

bool RowPartition::copy_columns(MatrixView x, std::size_t n_features, std::span<const double> targets,
                                std::span<const double> weights) {
  const std::size_t cap = rows_.size();
  if (cap < 2 || n_features == 0 || n_features > kColumnBudget / sizeof(double) / cap) return false;
  n_features_ = n_features;
  cols_.resize(n_features * cap);
  col_tmp_.resize(cap);
  inverse_.resize(cap);
  for (std::size_t f = 0; f < n_features; ++f) {
    const double* col = x.column(f);
    const std::size_t stride = x.row_stride;
    double* out = cols_.data() + f * cap;
    for (std::size_t i = 0; i < cap; ++i) out[i] = col[rows_[i] * stride];
  }
  // Targets and weights follow the rows the same way, so a node reads them contiguously.
  if (!targets.empty()) {
    y_.resize(cap);
    for (std::size_t i = 0; i < cap; ++i) y_[i] = targets[rows_[i]];
  }
  if (!weights.empty()) {
    w_.resize(cap);
    for (std::size_t i = 0; i < cap; ++i) w_[i] = weights[rows_[i]];
  }
  return true;
}

void RowPartition::reorder(std::size_t begin, std::size_t n, std::size_t k, const std::uint32_t* order,
                           bool columns, double* left_ranges, double* right_ranges) {
  std::size_t* seg = rows_.data() + begin;
  for (std::size_t i = 0; i < n; ++i) row_tmp_[i] = seg[order[i]];
  std::copy(row_tmp_.begin(), row_tmp_.begin() + static_cast<std::ptrdiff_t>(n), seg);
  if (!columns) return;
  const std::size_t cap = rows_.size();
  double* tmp = col_tmp_.data();
  // Scattered writes through the inverse order rather than gathered reads: the loads then
  // stream, and a missed store does not stall the loop.
  std::uint32_t* dest = inverse_.data();
  for (std::size_t i = 0; i < n; ++i) dest[order[i]] = static_cast<std::uint32_t>(i);
  for (std::size_t f = 0; f < n_features_; ++f) {
    double* col = cols_.data() + f * cap + begin;
    for (std::size_t i = 0; i < n; ++i) tmp[dest[i]] = col[i];
    std::memcpy(col, tmp, n * sizeof(double));
    value_range(col, k, left_ranges[2 * f], left_ranges[2 * f + 1]);
    value_range(col + k, n - k, right_ranges[2 * f], right_ranges[2 * f + 1]);
  }
  for (std::vector<double>* col : {&y_, &w_}) {
    if (col->empty()) continue;
    double* s = col->data() + begin;
    for (std::size_t i = 0; i < n; ++i) tmp[dest[i]] = s[i];
    std::memcpy(s, tmp, n * sizeof(double));
  }
}

void RowPartition::partition(std::size_t begin, std::size_t n, const double* v, double threshold, bool columns) {
  side_.resize(rows_.size());
  std::uint8_t* left = side_.data();
  for (std::size_t i = 0; i < n; ++i) left[i] = v[i] <= threshold;
  auto by_side = [left](std::size_t i, auto) { return left[i] != 0; };
  stable_split(rows_.data() + begin, n, row_tmp_.data(), by_side);
  if (!columns) return;
  const std::size_t cap = rows_.size();
  for (std::size_t g = 0; g < n_features_; ++g)
    stable_split(cols_.data() + g * cap + begin, n, col_tmp_.data(), by_side);
}

}  // namespace torvo
