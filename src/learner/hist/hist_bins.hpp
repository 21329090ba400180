// The binned form of a training matrix shared by the histogram boosters: per column ascending bin
// upper bounds and one 8-bit code per row (255 for a missing cell), and the per-column histogram of
// gradients and hessians over a set of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/matrix.hpp"
#include "task/task.hpp"

namespace torvo {

inline constexpr std::uint8_t kMissingBin = 255;
// Categorical columns use codes 0..253, numeric columns 0..254.
inline constexpr std::uint64_t kMaxCategoryBins = 254;

struct HistBins {
  // Per column: numeric, chosen distinct values then +inf; categorical, 0, 1, ..., n-1.
  std::vector<std::vector<double>> edges;
  // Per column, one code per matrix row (column-major).
  std::vector<std::vector<std::uint8_t>> bins;
  // Per column; a categorical count is clamped to 1..=254.
  std::vector<FeatureKind> kinds;
  // The same codes row-major (row r's at r * n_cols()): one row's codes share a cache line, so a
  // histogram pass over a node's scattered rows reads each row once for all its columns.
  std::vector<std::uint8_t> row_codes;

  // A column with no entry in `kinds` (the list is shorter) is numeric.
  static HistBins build_typed(const Matrix& x, std::uint64_t max_bins, std::span<const FeatureKind> kinds);

  std::size_t n_cols() const { return edges.size(); }
  std::size_t n_bins(std::size_t f) const { return edges[f].size(); }
  bool is_categorical(std::size_t f) const { return kinds[f].is_categorical(); }
  // The largest bin count of any column (0 without columns).
  std::size_t max_bin_count() const;
};

// The gradient and hessian sums of each bin of one column, plus those of its missing cells.
struct Histogram {
  std::vector<double> g;
  std::vector<double> h;
  double mg = 0.0;
  double mh = 0.0;
};

// Sums one row at a time in the given row order (the order fixes the rounding). `weights`, when not
// empty, multiplies each row's gradient and hessian.
Histogram accumulate_histogram(const HistBins& bins, std::size_t feature, std::span<const double> grad,
                               std::span<const double> hess, std::span<const double> weights,
                               std::span<const std::size_t> rows);

// Histogram blocks as the boosters' builders lay them out: position i of `columns` at
// level + i * stride holds nb_max gradient sums, nb_max hessian sums, the missing gradient sum and
// the missing hessian sum.
struct HistLayout {
  double* level;
  std::size_t stride;
  std::size_t nb_max;
};

// Writes into the blocks of positions [lo, hi) of `columns` the sums of the rows' pairs
// (gh[2 j], gh[2 j + 1] for rows[j]) by code: each sum starts at 0 and adds its rows in list order.
// Bins past a column's own count are left as they are.
void accumulate_rows(const HistBins& bins, std::span<const std::size_t> columns, std::size_t lo, std::size_t hi,
                     std::span<const std::size_t> rows, const double* gh, const HistLayout& out);

// accumulate_rows from the column-major codes, up to four columns in one pass over the rows: for
// tasks of a few columns, which sum faster so than from the row-major codes. The same sums. With
// `in_order`, `rows` is 0, 1, ..., n - 1 and is not read.
void accumulate_columns(const HistBins& bins, std::span<const std::size_t> columns, std::size_t lo, std::size_t hi,
                        std::span<const std::size_t> rows, const double* gh, const HistLayout& out,
                        bool in_order = false);

// How many contiguous groups of columns a node's histogram tasks take: one per thread of the pool
// (each task reads the node's rows once) but none narrower than six columns, one when the node is
// small.
std::size_t histogram_groups(std::size_t n_columns, std::size_t cells, std::size_t parallel_cells);

// The category code of a value for routing: clamped to [0, 65535], truncated toward zero.
inline std::uint16_t category_code(double v) {
  if (!(v > 0.0)) return 0;  // negative, -0.0 and NaN (callers route NaN before asking)
  if (v >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(v);
}

// The histogram bin of a categorical value: truncated toward zero (negative gives 0), at most n - 1.
inline std::size_t category_bin(double v, std::size_t n) {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(v);
}

}  // namespace torvo
