// Relief feature weights (RReliefF with exponential distance weights over the 10 nearest rows).
//
// The neighbour lists of all rows are found in parallel (only the first K of each row's stable
// distance order are needed); the weights are then accumulated on one thread in row, neighbour,
// column order, so every sum is the same as a serial pass would make.
#include <algorithm>
#include <cmath>
#include <vector>

#include "error.hpp"
#include "platform/nan_equal_sort.hpp"
#include "platform/parallel.hpp"
#include "preprocess/filter.hpp"

namespace torvo {

namespace {

constexpr std::size_t kNeighbours = 10;
constexpr std::size_t kRowsPerTask = 16;

// max - min ignoring NaN, or 1e-10 when that is not above 1e-10.
double value_range(double lo, double hi) {
  const double range = hi - lo;
  return range > 1e-10 ? range : 1e-10;
}

struct Neighbour {
  std::size_t row;
  double distance;
};

// The first `k` of the (row, distance) pairs in a stable sort by distance, for distances without
// NaN: ordered by (distance, row), candidates offered in ascending row order.
void nearest_by_insertion(const std::vector<double>& dist, std::size_t self, std::size_t k, Neighbour* out) {
  std::size_t size = 0;
  for (std::size_t j = 0; j < dist.size(); ++j) {
    if (j == self) continue;
    const double d = dist[j];
    if (size == k && !(d < out[k - 1].distance)) continue;
    std::size_t pos = size < k ? size++ : k - 1;
    while (pos > 0 && d < out[pos - 1].distance) {
      out[pos] = out[pos - 1];
      --pos;
    }
    out[pos] = {j, d};
  }
}

}  // namespace

std::vector<double> ReliefFilter::score(const Matrix& x, std::span<const double> y) const {
  const std::size_t n = x.rows(), m = x.cols();
  std::vector<double> scores(m, 0.0);
  if (n < 2) return scores;
  if (y.size() != n) throw InternalFailure("relief: the target needs one value per row");
  const std::size_t k = std::min(n - 1, kNeighbours);

  std::vector<double> lo(m, INFINITY), hi(m, -INFINITY);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t f = 0; f < m; ++f) {
      const double v = x(r, f);
      if (std::isnan(v)) continue;
      lo[f] = std::min(lo[f], v);
      hi[f] = std::max(hi[f], v);
    }
  }
  std::vector<double> range(m);
  for (std::size_t f = 0; f < m; ++f) range[f] = value_range(lo[f], hi[f]);
  double y_lo = INFINITY, y_hi = -INFINITY;
  for (double v : y) {
    if (std::isnan(v)) continue;
    y_lo = std::min(y_lo, v);
    y_hi = std::max(y_hi, v);
  }
  const double y_range = value_range(y_lo, y_hi);

  // Columns one after another, so that one row's distances to all rows build up column by column
  // (each distance still sums its columns in order) in a loop that vectorises across rows.
  std::vector<double> cols(n * m);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t f = 0; f < m; ++f) cols[f * n + r] = x(r, f);

  std::vector<Neighbour> neighbours(n * k);
  parallel_run((n + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task) {
    std::vector<double> dist(n);
    std::vector<Neighbour> all;
    const std::size_t end = std::min(n, (task + 1) * kRowsPerTask);
    for (std::size_t i = task * kRowsPerTask; i < end; ++i) {
      std::fill(dist.begin(), dist.end(), 0.0);
      for (std::size_t f = 0; f < m; ++f) {
        const double xi = x(i, f), scale = range[f];
        const double* col = cols.data() + f * n;
        for (std::size_t j = 0; j < n; ++j) {
          const double d = (xi - col[j]) / scale;
          dist[j] += d * d;
        }
      }
      bool has_nan = false;
      for (std::size_t j = 0; j < n; ++j) {
        dist[j] = std::sqrt(dist[j]);
        has_nan = has_nan || (j != i && std::isnan(dist[j]));
      }
      Neighbour* out = neighbours.data() + i * k;
      if (!has_nan) {
        nearest_by_insertion(dist, i, k, out);
        continue;
      }
      // A NaN distance compares equal to everything: the stable merge sort keeps that rule safely.
      all.clear();
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) all.push_back({j, dist[j]});
      stable_merge_sort(all, [](const Neighbour& a, const Neighbour& b) { return nan_equal_less(a.distance, b.distance); });
      std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), out);
    }
  }, Grain::Fine);

  std::vector<double> hits(m, 0.0), misses(m, 0.0);
  double weighted_dy = 0.0, total_weight = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Neighbour* near = neighbours.data() + i * k;
    const double sigma = near[k - 1].distance;
    const double s = std::max(sigma, 1e-10);
    const double s2 = s * s;
    for (std::size_t t = 0; t < k; ++t) {
      const std::size_t j = near[t].row;
      const double d = near[t].distance;
      const double w = std::exp(-(d * d) / s2);
      const double dy = std::fabs(y[i] - y[j]) / y_range;
      for (std::size_t f = 0; f < m; ++f) {
        const double diff = std::fabs(x(i, f) - x(j, f)) / range[f];
        hits[f] += dy * diff * w;
        misses[f] += diff * (1.0 - dy) * w;
      }
      weighted_dy += dy * w;
      total_weight += w;
    }
  }
  const double d_total = std::max(total_weight - weighted_dy, 0.0);
  for (std::size_t f = 0; f < m; ++f) {
    const double a = weighted_dy > 1e-10 ? hits[f] / weighted_dy : 0.0;
    const double b = d_total > 1e-10 ? misses[f] / d_total : 0.0;
    scores[f] = a - b;
  }
  return scores;
}

}  // namespace torvo
