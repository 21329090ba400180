#include "cluster/cluster_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/parallel.hpp"

namespace torvo {

namespace {

using V2 = double __attribute__((vector_size(16)));
constexpr std::size_t kBlock = 8;  // rows scored together, two per vector
constexpr std::size_t kVectors = kBlock / 2;

// Correctly rounded square roots of both lanes, as std::sqrt gives them one by one.
inline V2 sqrt2(V2 v) {
#if defined(__SSE2__)
  return _mm_sqrt_pd(v);
#else
  return V2{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

// The rows that belong to a cluster, grouped by cluster (ascending label) and in row order within a
// cluster, with their values one row after another.
struct Members {
  std::vector<std::size_t> rows;
  std::vector<double> values;
  std::vector<std::size_t> cluster_start;  // cluster c: members cluster_start[c] .. cluster_start[c + 1]
  std::size_t n_clusters = 0;

  std::size_t size(std::size_t c) const { return cluster_start[c + 1] - cluster_start[c]; }
};

// The distinct non-negative labels, ascending.
std::vector<std::int32_t> distinct_clusters(const std::vector<std::int32_t>& labels) {
  std::vector<std::int32_t> distinct;
  for (std::int32_t label : labels) {
    if (label >= 0) distinct.push_back(label);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return distinct;
}

Members collect_members(const Matrix& x, const std::vector<std::int32_t>& labels) {
  Members m;
  const std::vector<std::int32_t> distinct = distinct_clusters(labels);
  m.n_clusters = distinct.size();
  std::vector<std::size_t> cluster_of(labels.size());
  m.cluster_start.assign(m.n_clusters + 1, 0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0) continue;
    cluster_of[i] = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), labels[i]) -
                                             distinct.begin());
    ++m.cluster_start[cluster_of[i] + 1];
  }
  for (std::size_t c = 0; c < m.n_clusters; ++c) m.cluster_start[c + 1] += m.cluster_start[c];
  std::vector<std::size_t> next(m.cluster_start.begin(), m.cluster_start.end() - 1);
  m.rows.resize(m.cluster_start.back());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] >= 0) m.rows[next[cluster_of[i]]++] = i;
  }
  const std::size_t p = x.cols();
  m.values.resize(m.rows.size() * p);
  for (std::size_t g = 0; g < m.rows.size(); ++g) {
    const auto row = x.row(m.rows[g]);
    std::copy(row.begin(), row.end(), m.values.begin() + static_cast<std::ptrdiff_t>(g * p));
  }
  return m;
}

// For the members first .. first+kBlock-1 (the last one repeated past the end), the sum of their
// distances to every member of each cluster: sums[c * kBlock + r]. Each cluster's distances are
// added in row order from 0, the member itself contributing +0.0 (which leaves any sum unchanged, as
// skipping it would). Every distance is the sum euclidean_distance forms: the block's rows sit side
// by side in vector lanes, each lane adding its own columns in order.
void block_distance_sums(const Members& m, std::size_t p, std::size_t first, std::vector<V2>& columns,
                         std::vector<double>& sums) {
  const std::size_t n = m.rows.size();
  columns.resize(p * kVectors);
  for (std::size_t c = 0; c < p; ++c) {
    for (std::size_t r = 0; r < kBlock; ++r) {
      const std::size_t g = std::min(first + r, n - 1);
      columns[c * kVectors + r / 2][r % 2] = m.values[g * p + c];
    }
  }
  for (std::size_t cl = 0; cl < m.n_clusters; ++cl) {
    V2 total[kVectors] = {};
    for (std::size_t g = m.cluster_start[cl]; g < m.cluster_start[cl + 1]; ++g) {
      const double* member = m.values.data() + g * p;
      V2 acc[kVectors] = {};
      for (std::size_t c = 0; c < p; ++c) {
        const V2 v = {member[c], member[c]};
        for (std::size_t h = 0; h < kVectors; ++h) {
          const V2 d = columns[c * kVectors + h] - v;
          acc[h] += d * d;
        }
      }
      V2 distance[kVectors];
      for (std::size_t h = 0; h < kVectors; ++h) distance[h] = sqrt2(acc[h]);
      const std::size_t self = g - first;  // wraps past kBlock when g is outside the block
      if (self < kBlock) distance[self / 2][self % 2] = 0.0;
      for (std::size_t h = 0; h < kVectors; ++h) total[h] += distance[h];
    }
    for (std::size_t r = 0; r < kBlock; ++r) sums[cl * kBlock + r] = total[r / 2][r % 2];
  }
}

// The larger of a and b; a NaN operand yields the other.
double max_nan_yields_other(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

}  // namespace

std::size_t count_clusters(const std::vector<std::int32_t>& labels) { return distinct_clusters(labels).size(); }

ClusterResult ClusterResult::from_labels(std::vector<std::int32_t> labels) {
  ClusterResult result;
  result.n_clusters = count_clusters(labels);
  result.labels = std::move(labels);
  return result;
}

double ClusterResult::silhouette_score(const Matrix& x) const {
  if (n_clusters < 2 || x.rows() == 0) return 0.0;
  if (labels.size() != x.rows()) throw InternalFailure("silhouette_score: one label per row of x is required");
  const Members m = collect_members(x, labels);
  const std::size_t p = x.cols();
  const std::size_t n = m.rows.size();
  // By row: what the row adds to the total, and whether it adds anything (it counts either way).
  std::vector<double> contribution(x.rows(), 0.0);
  std::vector<char> adds(x.rows(), 0);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  parallel_run(blocks, [&](std::size_t block) {
    std::vector<V2> columns;
    std::vector<double> sums(m.n_clusters * kBlock);
    const std::size_t first = block * kBlock;
    block_distance_sums(m, p, first, columns, sums);
    std::size_t own = 0;
    for (std::size_t r = 0; r < kBlock && first + r < n; ++r) {
      const std::size_t g = first + r;
      while (g >= m.cluster_start[own + 1]) ++own;
      if (m.size(own) < 2) continue;  // a singleton counts with 0
      const double a = sums[own * kBlock + r] / static_cast<double>(m.size(own) - 1);
      double b = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < m.n_clusters; ++c) {
        if (c == own) continue;
        const double mean = sums[c * kBlock + r] / static_cast<double>(m.size(c));
        if (mean < b) b = mean;  // a NaN mean never wins
      }
      const double top = max_nan_yields_other(a, b);
      if (top > 0.0) {
        contribution[m.rows[g]] = (b - a) / top;
        adds[m.rows[g]] = 1;
      }
    }
  });
  double total = 0.0;
  for (std::size_t i = 0; i < x.rows(); ++i) {
    if (adds[i]) total += contribution[i];
  }
  return total / static_cast<double>(n);
}

}  // namespace torvo
