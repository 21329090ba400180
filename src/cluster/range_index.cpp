#include "cluster/range_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cluster/euclidean.hpp"

namespace torvo {

// Why the grid never misses a neighbour. Let d_c be the computed difference of rows i and j in
// column c, t_c its computed square and s the computed sum. Adding non-negative numbers and taking
// a correctly rounded square root are monotone, so distance = fl(sqrt(s)) >= fl(sqrt(t_c)). When t_c
// is a normal number this gives distance >= |d_c| (1 - u)^1.5 (u = 2^-53); when t_c is subnormal or
// zero, |d_c| < 2^-511. The exact difference is within a factor 1 + u of d_c. So a row with
// eps >= distance differs from row i by at most R = max(eps, 2^-510) (1 + 2^-40) in every column.
//
// Cells are at least 1.01 R wide and a column spans at most 2^40 cells, so the computed cell
// coordinate (x - origin) / width is within 2^-11 of the exact one: two rows closer than R in a
// column have coordinates less than one cell apart, and their cells (the floors) differ by at most
// one. Searching the 3^dims cells around row i's cell therefore finds every qualifying row.

namespace {

constexpr double kMinSpan = 0x1.0p-510;
constexpr double kMaxCellsPerColumn = 0x1.0p40;

bool row_is_finite(const double* row, std::size_t p) {
  for (std::size_t c = 0; c < p; ++c) {
    if (!std::isfinite(row[c])) return false;
  }
  return true;
}

}  // namespace

void brute_force_range_query(const Matrix& x, std::size_t i, double eps, std::vector<std::size_t>& out) {
  out.clear();
  const std::size_t p = x.cols();
  const double* row = x.row(i).data();
  for (std::size_t j = 0; j < x.rows(); ++j) {
    if (eps >= euclidean_distance(row, x.row(j).data(), p)) out.push_back(j);
  }
}

RangeIndex::RangeIndex(const Matrix& x, double eps) : x_(x), eps_(eps) {
  if (!(eps >= 0.0)) {
    mode_ = Mode::Nothing;  // negative or NaN: no distance qualifies
  } else if (std::isfinite(eps) && x.cols() > 0 && x.rows() > 1 && build_grid()) {
    mode_ = Mode::Grid;
  } else {
    mode_ = Mode::BruteForce;
  }
}

bool RangeIndex::build_grid() {
  const std::size_t n = x_.rows();
  const std::size_t p = x_.cols();
  dims_ = std::min(p, kMaxDims);
  // With a finite eps a row holding NaN or an infinity has no neighbours (its differences are NaN
  // or infinite) and is nobody's neighbour: it stays out of the grid.
  indexed_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) indexed_[i] = row_is_finite(x_.row(i).data(), p);
  const double reach = std::max(eps_, kMinSpan) * (1.0 + 0x1.0p-40);
  for (std::size_t c = 0; c < dims_; ++c) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t i = 0; i < n; ++i) {
      if (!indexed_[i]) continue;
      low = std::min(low, x_(i, c));
      high = std::max(high, x_(i, c));
    }
    if (low > high) return true;  // no finite row: every query is answered without the grid
    const double span = high - low;
    if (!std::isfinite(span)) return false;
    const double width = std::max(reach * 1.01, span / kMaxCellsPerColumn);
    if (!std::isfinite(width) || !(width > 0.0)) return false;
    origin_[c] = low;
    width_[c] = width;
  }
  std::vector<std::pair<Key, std::size_t>> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (indexed_[i]) entries.emplace_back(key_of(x_.row(i).data()), i);
  }
  std::sort(entries.begin(), entries.end());
  rows_.resize(entries.size());
  for (std::size_t e = 0; e < entries.size(); ++e) {
    rows_[e] = entries[e].second;
    if (e == 0 || entries[e].first != entries[e - 1].first) {
      cell_keys_.push_back(entries[e].first);
      cell_start_.push_back(e);
    }
  }
  cell_start_.push_back(entries.size());
  return true;
}

RangeIndex::Key RangeIndex::key_of(const double* row) const {
  Key key{};
  for (std::size_t c = 0; c < dims_; ++c) {
    key[c] = static_cast<std::int64_t>(std::floor((row[c] - origin_[c]) / width_[c]));
  }
  return key;
}

void RangeIndex::query(std::size_t i, std::vector<std::size_t>& out) const {
  out.clear();
  if (mode_ == Mode::Nothing) return;
  if (mode_ == Mode::BruteForce) {
    brute_force_range_query(x_, i, eps_, out);
    return;
  }
  if (!indexed_[i]) return;
  const std::size_t p = x_.cols();
  const double* row = x_.row(i).data();
  const Key centre = key_of(row);
  // Walk the 3^dims neighbouring cells; offset o encodes one step of -1, 0 or +1 per column.
  std::size_t combinations = 1;
  for (std::size_t c = 0; c < dims_; ++c) combinations *= 3;
  for (std::size_t o = 0; o < combinations; ++o) {
    Key key = centre;
    std::size_t code = o;
    for (std::size_t c = 0; c < dims_; ++c) {
      key[c] += static_cast<std::int64_t>(code % 3) - 1;
      code /= 3;
    }
    const auto found = std::lower_bound(cell_keys_.begin(), cell_keys_.end(), key);
    if (found == cell_keys_.end() || *found != key) continue;
    const auto cell = static_cast<std::size_t>(found - cell_keys_.begin());
    for (std::size_t e = cell_start_[cell]; e < cell_start_[cell + 1]; ++e) {
      const std::size_t j = rows_[e];
      if (eps_ >= euclidean_distance(row, x_.row(j).data(), p)) out.push_back(j);
    }
  }
  std::sort(out.begin(), out.end());
}

}  // namespace torvo
