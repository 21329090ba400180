#include "learner/hist/hist_bins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/parallel.hpp"

namespace torvo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// floor(acc) as a count; +inf and values at or beyond 2^64 saturate.
std::uint64_t floor_count(double acc) {
  if (!(acc < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(acc));
}

void bin_categorical(const Matrix& x, std::size_t col, std::uint64_t n_categories, std::vector<double>& edges,
                     std::vector<std::uint8_t>& codes) {
  const std::size_t n = n_categories == 0 ? 1 : static_cast<std::size_t>(std::min(n_categories, kMaxCategoryBins));
  edges.resize(n);
  for (std::size_t i = 0; i < n; ++i) edges[i] = static_cast<double>(i);
  const std::size_t rows = x.rows();
  codes.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = x(r, col);
    codes[r] = std::isnan(v) ? kMissingBin : static_cast<std::uint8_t>(category_bin(v, n));
  }
}

void bin_numeric(const Matrix& x, std::size_t col, double cap, std::vector<double>& edges,
                 std::vector<std::uint8_t>& codes) {
  const std::size_t rows = x.rows();
  std::vector<double> values;
  values.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = x(r, col);
    if (!std::isnan(v)) values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  // == treats -0.0 and +0.0 as one value.
  values.erase(std::unique(values.begin(), values.end(), [](double a, double b) { return a == b; }), values.end());
  const std::uint64_t u = values.size();
  edges.clear();
  if (u > 0) {
    const double stride = std::max(static_cast<double>(u) / cap, 1.0);
    double acc = stride;
    std::uint64_t k = floor_count(acc);
    while (k < u) {
      edges.push_back(values[k]);
      acc = acc + stride;  // a running sum: it can stop just short of u and add one more edge
      k = floor_count(acc);
    }
  }
  edges.push_back(kInf);
  codes.resize(rows);
  const std::size_t last = edges.size() - 1;
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = x(r, col);
    if (std::isnan(v)) {
      codes[r] = kMissingBin;
      continue;
    }
    // First edge strictly greater than v (the linear scan's answer); +inf itself takes the last.
    const auto it = std::upper_bound(edges.begin(), edges.end(), v);
    codes[r] = static_cast<std::uint8_t>(it == edges.end() ? last : static_cast<std::size_t>(it - edges.begin()));
  }
}

}  // namespace

HistBins HistBins::build_typed(const Matrix& x, std::uint64_t max_bins, std::span<const FeatureKind> kinds) {
  const std::size_t p = x.cols();
  HistBins out;
  out.edges.resize(p);
  out.bins.resize(p);
  out.kinds.assign(p, FeatureKind::numeric());
  const double cap = static_cast<double>(std::min<std::uint64_t>(max_bins, 254));
  // Columns are independent: each task writes only its own column.
  parallel_run(
      p,
      [&](std::size_t c) {
        if (c < kinds.size() && kinds[c].is_categorical()) {
          bin_categorical(x, c, kinds[c].n_categories, out.edges[c], out.bins[c]);
          out.kinds[c] = FeatureKind::categorical(out.edges[c].size());
        } else {
          bin_numeric(x, c, cap, out.edges[c], out.bins[c]);
        }
      },
      Grain::Fine);
  return out;
}

std::size_t HistBins::max_bin_count() const {
  std::size_t m = 0;
  for (const auto& e : edges) m = std::max(m, e.size());
  return m;
}

Histogram accumulate_histogram(const HistBins& bins, std::size_t feature, std::span<const double> grad,
                               std::span<const double> hess, std::span<const double> weights,
                               std::span<const std::size_t> rows) {
  const std::size_t nb = bins.n_bins(feature);
  Histogram out{std::vector<double>(nb, 0.0), std::vector<double>(nb, 0.0), 0.0, 0.0};
  const std::vector<std::uint8_t>& codes = bins.bins[feature];
  for (const std::size_t r : rows) {
    const std::uint8_t c = codes[r];
    double g = grad[r];
    double h = hess[r];
    if (!weights.empty()) {
      g = g * weights[r];
      h = h * weights[r];
    }
    if (c == kMissingBin) {
      out.mg += g;
      out.mh += h;
    } else {
      out.g[c] += g;
      out.h[c] += h;
    }
  }
  return out;
}

}  // namespace torvo
