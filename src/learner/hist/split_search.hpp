// The two split searches over one feature's histogram that the histogram boosters share, written
// once over the caller's gain function (inlined, no virtual call per bin).
//
// A gain function takes (GL, HL, GR, HR) and returns the split's gain, or NaN to reject the split:
// a NaN gain is never accepted. Both searches try the missing values on the right first, then on the
// left; every comparison is strict, so among equal gains the lower bin (the shorter prefix) wins and
// missing-right beats missing-left.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace torvo {

// 0.5 * (right term + left term - parent term) - gamma, the terms added in this order, the parent
// sums recomposed from the two sides. Never rejects.
inline double regularized_gain(double gl, double hl, double gr, double hr, double lambda, double gamma) {
  const double g = gl + gr;
  const double h = hl + hr;
  return 0.5 * (gr * gr / (hr + lambda) + gl * gl / (hl + lambda) - g * g / (h + lambda)) - gamma;
}

// L1 soft threshold of a gradient sum.
inline double soft_threshold(double g, double alpha) {
  if (g > alpha) return g - alpha;
  if (g < -alpha) return g + alpha;
  return 0.0;
}

struct NumericSplit {
  std::size_t bin = 0;  // the last bin that goes left
  double gain = 0.0;
  bool nan_left = false;
};

// best_numeric_split walking only the filled bins besides the first: a small node's rows fill few of
// its bins. `for_each_filled(f)` calls f(bin) for each filled bin, ascending; every bin left out must
// hold +0.0 in both sums. Histogram sums start at +0.0 and so never hold -0.0, and adding +0.0 to
// such a sum leaves it as it is: a bin left out would try the split of the bin before it again, which
// the strict comparison never prefers. The result is that of walking every bin, bit for bit.
template <class Gain, class Filled>
std::optional<NumericSplit> best_numeric_split_filled(std::span<const double> g, std::span<const double> h, double mg,
                                                      double mh, double min_child_weight, Gain&& gain_of,
                                                      Filled&& for_each_filled) {
  const std::size_t n = g.size();
  if (n < 2) return std::nullopt;
  double gt = 0.0;
  double ht = 0.0;
  // Both sums in one walk, each adding its bins in order: their chains overlap.
  for_each_filled([&](std::size_t b) {
    gt += g[b];
    ht += h[b];
  });
  gt += mg;
  ht += mh;
  double best = 0.0;
  std::optional<NumericSplit> result;
  auto pass = [&](double gl, double hl, bool nan_left) {
    auto at = [&](std::size_t b) {
      gl += g[b];
      hl += h[b];
      const double hr = ht - hl;
      const double gr = gt - gl;
      if (min_child_weight > hl || min_child_weight > hr) return;
      const double gain = gain_of(gl, hl, gr, hr);
      if (gain > best) {
        best = gain;
        result = NumericSplit{b, gain, nan_left};
      }
    };
    // The first bin's split differs from the one before it (there is none) even when it is empty.
    at(0);
    for_each_filled([&](std::size_t b) {
      if (b != 0 && b + 1 < n) at(b);
    });
  };
  pass(0.0, 0.0, false);
  if (mh > 0.0) pass(mg, mh, true);
  return result;
}

namespace detail {

// Calls visit(b), ascending, for each bin b whose gradient or hessian sum is other than +0.0, finding
// them 64 bins at a time from their bits (no branch per bin).
template <class Visit>
void for_each_filled_bin(std::span<const double> g, std::span<const double> h, Visit&& visit) {
  const std::size_t n = g.size();
  for (std::size_t base = 0; base < n; base += 64) {
    const std::size_t end = std::min(n, base + 64);
    std::uint64_t word = 0;
    for (std::size_t b = base; b < end; ++b) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(g[b]) | std::bit_cast<std::uint64_t>(h[b]);
      word |= std::uint64_t{bits != 0} << (b - base);
    }
    for (; word != 0; word &= word - 1) visit(base + static_cast<std::size_t>(std::countr_zero(word)));
  }
}

}  // namespace detail

// The best split of one column's histograms (bin b goes left with every bin before it): missing
// values on the right first, then on the left. A node with fewer rows than bins passes over its empty
// bins, found from their bits, as best_numeric_split_filled explains: its search costs about its
// filled bins. A node with `rows` at least the bins fills most of them, and the pass that finds them
// would cost more than it saves: every bin is walked (the same result, bit for bit).
template <class Gain>
std::optional<NumericSplit> best_numeric_split(std::span<const double> g, std::span<const double> h, double mg,
                                               double mh, double min_child_weight, Gain&& gain_of,
                                               std::size_t rows = 0) {
  if (rows >= g.size())
    return best_numeric_split_filled(g, h, mg, mh, min_child_weight, gain_of, [&](auto&& visit) {
      for (std::size_t b = 0; b < g.size(); ++b) visit(b);
    });
  return best_numeric_split_filled(g, h, mg, mh, min_child_weight, gain_of,
                                   [&](auto&& visit) { detail::for_each_filled_bin(g, h, visit); });
}

struct CategoricalSplit {
  double gain = 0.0;
  std::vector<std::uint16_t> left_cats;  // ascending
  bool nan_left = false;
};

// `order` is scratch space (reused by the caller across calls).
template <class Gain>
std::optional<CategoricalSplit> best_categorical_split(std::span<const double> g, std::span<const double> h,
                                                       double mg, double mh, double min_child_weight,
                                                       Gain&& gain_of, std::vector<std::size_t>& order) {
  order.clear();
  for (std::size_t c = 0; c < g.size(); ++c)
    if (h[c] > 0.0) order.push_back(c);
  if (order.size() < 2) return std::nullopt;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return g[a] / h[a] < g[b] / h[b]; });
  double gt = 0.0;
  double ht = 0.0;
  for (const std::size_t c : order) gt += g[c];
  for (const std::size_t c : order) ht += h[c];
  gt += mg;
  ht += mh;
  double best = 0.0;
  std::size_t best_k = 0;
  bool best_nan_left = false;
  auto pass = [&](double gl, double hl, bool nan_left) {
    for (std::size_t k = 1; k < order.size(); ++k) {
      gl += g[order[k - 1]];
      hl += h[order[k - 1]];
      const double hr = ht - hl;
      const double gr = gt - gl;
      if (min_child_weight > hl || min_child_weight > hr) continue;
      const double gain = gain_of(gl, hl, gr, hr);
      if (gain > best) {
        best = gain;
        best_k = k;
        best_nan_left = nan_left;
      }
    }
  };
  pass(0.0, 0.0, false);
  if (mh > 0.0) pass(mg, mh, true);
  if (best_k == 0) return std::nullopt;
  CategoricalSplit out;
  out.gain = best;
  out.nan_left = best_nan_left;
  out.left_cats.reserve(best_k);
  for (std::size_t i = 0; i < best_k; ++i) out.left_cats.push_back(static_cast<std::uint16_t>(order[i] & 0xFFFF));
  std::sort(out.left_cats.begin(), out.left_cats.end());
  return out;
}

}  // namespace torvo
