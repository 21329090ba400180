/*
 * Assigns spatial folds in two ways. SpatialBlockCV lays a grid over the coordinates' bounding
 * box, numbers each sample's cell row by row and folds that number modulo n_folds for
 * spatial_block_splits. SpatialBufferCV tests the same permutation slices as cross-validation and
 * drops from each train side every sample within buffer_distance of a test sample. BufferSearch
 * makes that check, bucketing large folds into buffer-sized cells.
 */
#include "resample/spatial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/number_text.hpp"
#include "platform/saturating.hpp"
#include "resample/index_buckets.hpp"

namespace torvo {

namespace {

constexpr double kExtentPad = 2.220446049250313e-16;  // 2^-52, added to each extent of the box
constexpr std::size_t kGridMinTests = 32;              // fewer test samples: the plain scan is as quick

}  // namespace

// ---- block ---------------------------------------------------------------------------------------

Result<std::vector<std::uint64_t>> SpatialBlockCV::fold_of(std::size_t n) const {
  // These checks run before the bounding box: a coordinate count other than n, zero folds and a
  // non-positive block size are refused.
  if (coords.size() != n) return TorvoError::dimension_mismatch(n, coords.size());
  if (n_folds == 0) return TorvoError::invalid_parameter("SpatialBlockCV requires at least 1 fold");
  if (block_size && *block_size <= 0.0) {
    return TorvoError::invalid_parameter("SpatialBlockCV block_size must be positive, got " + number_text(*block_size));
  }
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
  double max_x = -min_x, max_y = -min_x;
  for (const auto& [x, y] : coords) {
    min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
  std::uint64_t columns = 0;
  double width = 0.0, height = 0.0;
  if (block_size) {
    // A fixed block size sets the column count from the x extent: extent 10 with block 3 gives
    // ceil(3.33) = 4 columns, and never fewer than 1.
    columns = std::max<std::uint64_t>(1, saturating_ceil_u64((max_x - min_x + kExtentPad) / *block_size));
    width = height = *block_size;
  } else {
    // Without a block size the box is cut into a square grid of ceil(sqrt(n_folds)) columns and as
    // many rows. For example, 5 folds give 3 x 3 cells, each a third of the x extent wide and a
    // third of the y extent high.
    columns = saturating_ceil_u64(std::sqrt(static_cast<double>(n_folds)));
    width = (max_x - min_x + kExtentPad) / static_cast<double>(columns);
    height = (max_y - min_y + kExtentPad) / static_cast<double>(columns);
  }
  // The pad is lost to rounding once an extent reaches about 2, so a sample on the largest x (or y)
  // would land one past the last column (row) and wrap into another row's cell: clamp it to the last.
  // With a block size only the columns are bounded; the rows run as far as the y extent needs.
  const std::uint64_t last_column = columns - 1;
  const std::uint64_t last_row = block_size ? std::numeric_limits<std::uint64_t>::max() : columns - 1;
  std::vector<std::uint64_t> folds(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t col = std::min(last_column, saturating_u64(std::floor((coords[i].first - min_x) / width)));
    const std::uint64_t row = std::min(last_row, saturating_u64(std::floor((coords[i].second - min_y) / height)));
    // Cells share fold numbers so that every cell maps to some fold: in the 3 x 3 grid with 5
    // folds, row 1 column 2 is cell 5 and lands in fold 0 together with cell 0.
    folds[i] = (row * columns + col) % n_folds;  // wrapping on purpose
  }
  return folds;
}

TorvoError SpatialBlockCV::no_usable_folds() const {
  return TorvoError::invalid_parameter(
      "SpatialBlockCV produced no usable folds (" + std::to_string(n_folds) +
      " requested): every fold had an empty train or test side -- all samples fall in a single grid cell? Use more "
      "samples, a smaller block_size, or fewer folds");
}

Result<std::vector<Split>> SpatialBlockCV::splits(std::size_t n) const {
  auto folds = fold_of(n);
  if (!folds.ok()) return folds.error();
  auto out = spatial_block_splits(folds.value(), n_folds);
  // Having no kept fold is an error rather than an empty list. This happens, for example, when
  // every sample shares one cell, so its single fold has nothing to train on.
  if (out.empty()) return no_usable_folds();
  return out;
}

// ---- buffer --------------------------------------------------------------------------------------

Status SpatialBufferCV::check(std::size_t n) const {
  if (coords.size() != n) return TorvoError::dimension_mismatch(n, coords.size());
  if (n_folds == 0 || n_folds > n) {
    return TorvoError::invalid_parameter("SpatialBufferCV requires n_folds in 1..=n_samples, got n_folds=" +
                                         std::to_string(n_folds) + ", n_samples=" + std::to_string(n));
  }
  return ok_status();
}

Result<std::vector<Split>> SpatialBufferCV::splits(std::size_t n) const {
  if (auto refused = check(n); !refused.ok()) return refused.error();
  const auto perm = seeded_permutation(n, seed);
  const auto k = static_cast<std::size_t>(n_folds);
  // Built once from the shared permutation and reused for every fold. kept_positions returns
  // permutation positions that are mapped back to sample indices here, so train lists follow
  // permutation order, not ascending index.
  const BufferSearch search(coords, buffer_distance, perm, k);
  std::vector<Split> out(k);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < k; ++i) {
    const auto [begin, end] = fold_slice(n, k, i);
    out[i].test.assign(perm.begin() + static_cast<std::ptrdiff_t>(begin), perm.begin() + static_cast<std::ptrdiff_t>(end));
    kept.clear();
    search.kept_positions(i, kept);
    for (std::size_t p : kept) out[i].train.push_back(perm[p]);
  }
  return out;
}

BufferSearch::BufferSearch(std::span<const Coord> coords, double buffer_distance, std::span<const std::size_t> perm,
                           std::size_t n_folds)
    : coords_(coords), r_(buffer_distance), perm_(perm), n_folds_(n_folds) {
  // A buffer that is not positive, NaN included, excludes nothing.
  keep_all_ = !(r_ > 0.0);
  grid_usable_ = false;
  const double square = r_ * r_;
  // The squared-distance band is used only when r squared is a normal number. Squares below
  // square_lo_ or above square_hi_ are decided without a square root, and only those within a
  // relative 1e-12 of r squared reach the sqrt test against r.
  use_square_ = std::isnormal(square);
  square_lo_ = square * (1.0 - 1e-12);
  square_hi_ = square * (1.0 + 1e-12);
  if (keep_all_ || coords.empty() || !std::isfinite(r_)) return;
  double min_x = std::numeric_limits<double>::infinity(), min_y = min_x, max_x = -min_x, max_y = -min_x, mag = 0.0;
  for (const auto& [x, y] : coords) {
    min_x = std::min(min_x, x), max_x = std::max(max_x, x);
    min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    mag = std::max({mag, std::fabs(x), std::fabs(y)});
  }
  // Wider than the buffer by more than any rounding of the coordinate differences, so two points
  // whose computed distance is below the buffer are never more than one cell apart.
  cell_ = r_ * (1.0 + 1e-9) + mag * 1e-14;
  const double columns = std::floor((max_x - min_x) / cell_) + 1.0;
  const double rows = std::floor((max_y - min_y) / cell_) + 1.0;
  // The grid is also off when either side would exceed a million cells or is NaN, which the
  // negated comparison catches.
  if (!(columns <= 1e6 && rows <= 1e6) || columns * rows < 4.0) return;  // a huge buffer: the plain scan
  min_x_ = min_x, min_y_ = min_y;
  columns_ = static_cast<std::uint64_t>(columns), rows_ = static_cast<std::uint64_t>(rows);
  grid_usable_ = true;
}

bool BufferSearch::too_close_plain(const Coord& c, std::span<const std::size_t> test_positions) const {
  for (std::size_t p : test_positions) {
    const Coord& t = coords_[perm_[p]];
    const double dx = c.first - t.first;
    const double dy = c.second - t.second;
    const double square = dx * dx + dy * dy;
    if (use_square_) {
      if (square < square_lo_) return true;
      if (square > square_hi_) continue;
    }
    if (std::sqrt(square) < r_) return true;  // the buffer's own test
  }
  return false;
}

// Appends to out, in ascending order, the permutation positions outside the fold's slice whose
// sample lies outside the buffer of every test sample in the slice; the caller clears out first.
void BufferSearch::kept_positions(std::size_t fold, std::vector<std::size_t>& out) const {
  const std::size_t n = perm_.size();
  // Plain names rather than a structured binding: lambdas capture them in every C++20 compiler.
  const FoldSlice slice = fold_slice(n, n_folds_, fold);
  const std::size_t begin = slice.begin, end = slice.end;
  auto candidates = [&](auto&& keep) {
    for (std::size_t p = 0; p < begin; ++p)
      if (keep(p)) out.push_back(p);
    for (std::size_t p = end; p < n; ++p)
      if (keep(p)) out.push_back(p);
  };
  if (keep_all_) return candidates([](std::size_t) { return true; });
  std::vector<std::size_t> tests(end - begin);
  for (std::size_t p = begin; p < end; ++p) tests[p - begin] = p;
  // Below 32 test samples, or without a grid, each candidate is checked against every test sample.
  if (!grid_usable_ || tests.size() < kGridMinTests) {
    return candidates([&](std::size_t p) { return !too_close_plain(coords_[perm_[p]], tests); });
  }
  // Bucket the test samples by cell (row-major keys); a candidate looks at the 3 x 3 cells around its own.
  auto cell_of = [&](const Coord& c) {
    const auto col = static_cast<std::uint64_t>(std::floor((c.first - min_x_) / cell_));
    const auto row = static_cast<std::uint64_t>(std::floor((c.second - min_y_) / cell_));
    return std::pair{std::min(col, columns_ - 1), std::min(row, rows_ - 1)};
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(tests.size());
  for (std::size_t j = 0; j < tests.size(); ++j) {
    const auto [col, row] = cell_of(coords_[perm_[tests[j]]]);
    keyed[j] = {row * columns_ + col, tests[j]};
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint64_t> keys(keyed.size());
  // After sorting by cell key, tests holds the test positions grouped by cell and keys holds the
  // matching keys, so the three neighbouring cells in one row form a single contiguous key range.
  for (std::size_t j = 0; j < keyed.size(); ++j) tests[j] = keyed[j].second, keys[j] = keyed[j].first;
  candidates([&](std::size_t p) {
    const Coord& c = coords_[perm_[p]];
    const auto [col, row] = cell_of(c);
    const std::uint64_t col_lo = col == 0 ? 0 : col - 1, col_hi = std::min(col + 1, columns_ - 1);
    for (std::uint64_t r = row == 0 ? 0 : row - 1; r <= std::min(row + 1, rows_ - 1); ++r) {
      // With 5 columns and a candidate in column 0 of row 2, rows 1 to 3 are searched, row 1 over
      // keys 5 to 6. Each range is then scanned with the plain distance test, and any hit rejects
      // the candidate.
      const auto lo = std::lower_bound(keys.begin(), keys.end(), r * columns_ + col_lo) - keys.begin();
      const auto hi = std::upper_bound(keys.begin(), keys.end(), r * columns_ + col_hi) - keys.begin();
      if (too_close_plain(c, std::span<const std::size_t>(tests).subspan(lo, hi - lo))) return false;
    }
    return true;
  });
}

}  // namespace torvo
