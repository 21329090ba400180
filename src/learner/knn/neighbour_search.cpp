#include "learner/knn/neighbour_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/nan_last.hpp"

namespace torvo {

namespace {

constexpr std::size_t kLanes = NeighbourSearch::kTileRows;
// Queries that sweep a tile together (each tile value loaded once for all of them).
constexpr std::size_t kGroup = 4;
// Training rows swept per pass: the tiles stay in the first-level cache while the block's query
// groups pass over them.
constexpr std::size_t kBlockBytes = 24 * 1024;

// Vectors of two and four doubles (plain SSE2 registers, or AVX2 ones where present).
using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));

// Squared distances of kGroup queries to the rows of `n_tiles` tiles: out[g * stride + row], each the
// squares of (x_ij − q_j) added in column order from −0.0. A tile row is kLanes / |V| vectors, and
// `G` queries keep their sums in registers at once.
template <class V, std::size_t G>
[[gnu::always_inline]] inline void sweep(const double* tiles, std::size_t n_tiles, std::size_t p,
                                         const double* const* queries, double* out, std::size_t stride) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
  constexpr std::size_t kPerRow = kLanes / kWidth;
  for (std::size_t t = 0; t < n_tiles; ++t) {
    const double* tile = tiles + t * p * kLanes;
    for (std::size_t g0 = 0; g0 < kGroup; g0 += G) {
      V acc[G][kPerRow];
      for (std::size_t g = 0; g < G; ++g)
        for (std::size_t h = 0; h < kPerRow; ++h)
          for (std::size_t l = 0; l < kWidth; ++l) acc[g][h][l] = -0.0;
      for (std::size_t j = 0; j < p; ++j) {
        V v[kPerRow];
        std::memcpy(&v, tile + j * kLanes, sizeof v);
        for (std::size_t g = 0; g < G; ++g) {
          const double q = queries[g0 + g][j];
          for (std::size_t h = 0; h < kPerRow; ++h) {
            const V d = v[h] - q;
            acc[g][h] += d * d;
          }
        }
      }
      for (std::size_t g = 0; g < G; ++g) std::memcpy(out + (g0 + g) * stride + t * kLanes, &acc[g], sizeof acc[g]);
    }
  }
}

// The same arithmetic in wider registers where the processor has them: every operation is one
// correctly rounded subtraction, product or sum, so both give the same bits.
[[gnu::target("avx2")]] void sweep_wide(const double* tiles, std::size_t n_tiles, std::size_t p,
                                        const double* const* queries, double* out, std::size_t stride) {
  sweep<Lanes4, 4>(tiles, n_tiles, p, queries, out, stride);
}

void sweep_narrow(const double* tiles, std::size_t n_tiles, std::size_t p, const double* const* queries,
                  double* out, std::size_t stride) {
  sweep<Lanes2, 2>(tiles, n_tiles, p, queries, out, stride);
}

void sweep_tiles(const double* tiles, std::size_t n_tiles, std::size_t p, const double* const* queries,
                 double* out, std::size_t stride) {
  static const bool wide = __builtin_cpu_supports("avx2");
  (wide ? sweep_wide : sweep_narrow)(tiles, n_tiles, p, queries, out, stride);
}

// The smallest squared sum whose root is at least `d` (d ≥ 0, not NaN): a sum enters ahead of a
// kept distance d exactly when it is below this bound, so roots are taken only of entering rows.
double entry_bound(double d) {
  if (!(d > 0.0)) return 0.0;  // no root is below zero
  double x = d * d;
  while (std::sqrt(x) < d) x = std::nextafter(x, std::numeric_limits<double>::infinity());
  while (x > 0.0 && std::sqrt(std::nextafter(x, 0.0)) >= d) x = std::nextafter(x, 0.0);
  return x;
}

// The nearest rows of one query so far, as the sorted insertion list of a scan in ascending row
// order: a row enters only when strictly nearer than the last kept one (NaN after every number),
// so equal distances keep the lower index ahead.
class KeptRows {
 public:
  void offer(const double* sums, std::size_t first_row, std::size_t count, std::size_t m) {
    for (std::size_t r = 0; r < count; ++r) {
      const double sum = sums[r];
      if (full_ && !(last_nan_ ? !std::isnan(sum) : sum < bound_)) continue;
      const double d = std::sqrt(sum);
      if (full_) {
        rows_.pop_back();
        dist_.pop_back();
      }
      const auto at = std::upper_bound(dist_.begin(), dist_.end(), d, nan_last_less) - dist_.begin();
      dist_.insert(dist_.begin() + at, d);
      rows_.insert(rows_.begin() + at, first_row + r);
      if (rows_.size() == m) {
        full_ = true;
        last_nan_ = std::isnan(dist_.back());
        if (!last_nan_) bound_ = entry_bound(dist_.back());
      }
    }
  }
  std::vector<std::size_t>& rows() { return rows_; }

 private:
  std::vector<std::size_t> rows_;
  std::vector<double> dist_;
  bool full_ = false, last_nan_ = false;
  double bound_ = 0.0;
};

// The first m rows by (distance with NaN last, index): the list a stable sort by distance would
// start with, without sorting all n.
void select_nearest(const std::vector<double>& d, std::size_t m, std::vector<std::size_t>& out) {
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

}  // namespace

NeighbourSearch::NeighbourSearch(const Matrix& features) : n_(features.rows()), p_(features.cols()) {
  const std::size_t n_tiles = (n_ + kLanes - 1) / kLanes;
  tiles_.assign(n_tiles * p_ * kLanes, 0.0);
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < p_; ++j) tiles_[((i / kLanes) * p_ + j) * kLanes + i % kLanes] = features(i, j);
}

void NeighbourSearch::nearest_block(const double* queries, std::size_t count, std::size_t m,
                                    std::vector<std::vector<std::size_t>>& out) const {
  out.assign(count, {});
  m = std::min(m, n_);
  if (m == 0 || count == 0) return;
  const bool insertion = m <= kInsertionLimit;
  std::vector<KeptRows> kept(insertion ? count : 0);
  std::vector<std::vector<double>> dist(insertion ? 0 : count, std::vector<double>(n_));
  const std::size_t n_tiles = (n_ + kLanes - 1) / kLanes;
  const std::size_t block_tiles = std::max<std::size_t>(1, kBlockBytes / (std::max<std::size_t>(p_, 1) * kLanes * 8));
  const std::size_t stride = block_tiles * kLanes;
  std::vector<double> sums(kGroup * stride);
  for (std::size_t t0 = 0; t0 < n_tiles; t0 += block_tiles) {
    const std::size_t t1 = std::min(n_tiles, t0 + block_tiles);
    const std::size_t first_row = t0 * kLanes, block_rows = std::min(n_, t1 * kLanes) - first_row;
    for (std::size_t g0 = 0; g0 < count; g0 += kGroup) {
      const double* group[kGroup];
      for (std::size_t g = 0; g < kGroup; ++g) group[g] = queries + std::min(g0 + g, count - 1) * p_;
      sweep_tiles(tiles_.data() + t0 * p_ * kLanes, t1 - t0, p_, group, sums.data(), stride);
      for (std::size_t g = 0; g < kGroup && g0 + g < count; ++g) {
        const double* s = sums.data() + g * stride;
        if (insertion) {
          kept[g0 + g].offer(s, first_row, block_rows, m);
        } else {
          double* d = dist[g0 + g].data() + first_row;
          for (std::size_t r = 0; r < block_rows; ++r) d[r] = std::sqrt(s[r]);
        }
      }
    }
  }
  for (std::size_t q = 0; q < count; ++q) {
    if (insertion) {
      out[q] = std::move(kept[q].rows());
    } else {
      select_nearest(dist[q], m, out[q]);
    }
  }
}

const NeighbourSearch& search_for(const std::shared_ptr<const NeighbourSearch>& built, const Matrix& features,
                                  std::unique_ptr<NeighbourSearch>& local) {
  if (built && built->rows() == features.rows() && built->cols() == features.cols()) return *built;
  local = std::make_unique<NeighbourSearch>(features);
  return *local;
}

}  // namespace torvo
