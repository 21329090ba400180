// The split criteria against direct computations: the node impurity, the exhaustive sweep's choice
// (the best gain of all separable positions, with a threshold that reproduces the split), the
// random-threshold screen's bounds around the sorted-order gain, and the class-count split that
// needs no sorting.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "learner/tree/criteria.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

// One node of n rows in node order (values on `levels` levels, so with ties, or continuous when
// levels is 0; 3 classes, targets, weights with zeros) and the same rows sorted by value.
struct NodeData {
  std::vector<double> v, y, w;
  std::vector<std::uint64_t> labels;
  std::vector<std::uint32_t> lab;
  std::vector<std::size_t> order;  // node positions in sorted order (stable)
  std::vector<double> sv, sy, sw;
  std::vector<std::uint32_t> slab;

  NodeData(std::size_t n, std::uint64_t seed, std::size_t levels = 12)
      : v(n), y(n), w(n), labels(n), lab(n), order(n) {
    auto rng = RandomStream::seeded(seed);
    for (std::size_t i = 0; i < n; ++i) {
      // With levels set, each drawn level L becomes L * 0.5 - 2.0, for example level 3 gives -0.5,
      // so many rows share a value; with levels 0 the values are continuous in [-3, 3].
      v[i] = levels ? static_cast<double>(rng.index_in(0, levels)) * 0.5 - 2.0 : rng.double_in(-3.0, 3.0);
      // Class 0 when the value plus noise is negative, otherwise a coin picks class 1 or 2, so the
      // classes follow the value only in part.
      labels[i] = v[i] + rng.double_in(-1.0, 1.0) < 0.0 ? 0 : (rng.coin() ? 1 : 2);
      lab[i] = static_cast<std::uint32_t>(labels[i]);
      y[i] = v[i] * v[i] + rng.double_in(-0.3, 0.3);
      // Every fifth row (i = 0, 5, 10, ...) has weight zero, so the weighted criteria must handle
      // rows that add nothing to sizes or sums.
      w[i] = i % 5 == 0 ? 0.0 : rng.double_in(0.2, 2.0);
    }
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so tied values keep node order and the reference gains and the criteria
    // walk ties in the same sequence.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
    for (std::size_t i : order) {
      sv.push_back(v[i]);
      sy.push_back(y[i]);
      sw.push_back(w[i]);
      slab.push_back(lab[i]);
    }
  }
  std::size_t n() const { return v.size(); }
};

// Impurity and size of a set of node positions, computed directly.
template <class C>
double reference_impurity(const NodeData& d, const std::vector<std::size_t>& rows) {
  // The reference is chosen from the criterion's compile-time flags; unweighted variance is wmse
  // with every weight 1.
  if constexpr (C::kClassification && C::kWeighted)
    return gini_weighted(d.labels, d.w, rows, 3);
  else if constexpr (C::kClassification)
    return gini(d.labels, rows, 3);
  else if constexpr (C::kWeighted)
    return wmse(d.y, d.w, rows);
  else
    return wmse(d.y, std::vector<double>(d.n(), 1.0), rows);
}

template <class C>
double reference_size(const NodeData& d, const std::vector<std::size_t>& rows) {
  if constexpr (!C::kWeighted) {
    return static_cast<double>(rows.size());
  } else {
    double s = 0.0;
    for (std::size_t r : rows) s += d.w[r];
    return s;
  }
}

// The gain of sending the first k rows of the sorted order left.
template <class C>
double reference_gain(const NodeData& d, std::size_t k) {
  // The first k sorted positions go left and the rest go right; k = 0 or k = n leaves one side
  // empty.
  const std::vector<std::size_t> left(d.order.begin(), d.order.begin() + static_cast<std::ptrdiff_t>(k));
  const std::vector<std::size_t> right(d.order.begin() + static_cast<std::ptrdiff_t>(k), d.order.end());
  const double total = reference_size<C>(d, d.order);
  const double sl = reference_size<C>(d, left), sr = reference_size<C>(d, right);
  // A side whose size is zero, such as one holding only zero-weight rows, counts as impurity 0 and
  // is never passed to the reference.
  const double il = sl > 0.0 ? reference_impurity<C>(d, left) : 0.0;
  const double ir = sr > 0.0 ? reference_impurity<C>(d, right) : 0.0;
  // For example, parent impurity 0.6, total 10, sl 4 with il 0.2, and sr 6 with ir 0.5 gives 0.6 -
  // 0.08 - 0.3 = 0.22.
  return reference_impurity<C>(d, d.order) - (sl / total) * il - (sr / total) * ir;
}

template <class C>
C make_criterion(const NodeData& d) {
  if constexpr (C::kClassification && C::kWeighted)
    return C(d.labels, d.w, 3);
  else if constexpr (C::kClassification)
    return C(d.labels, 3);
  else if constexpr (C::kWeighted)
    return C(d.y, d.w);
  else
    return C(d.y);
}

template <class C>
NodeRows node_rows(const NodeData& d) {
  // The node size is the row count, or the sum of the weights for weighted criteria; only the
  // pointer matching the criterion's kind is set, the rest are null.
  double size = static_cast<double>(d.n());
  if constexpr (C::kWeighted) size = std::accumulate(d.w.begin(), d.w.end(), 0.0);
  return {C::kClassification ? d.lab.data() : nullptr, C::kClassification ? nullptr : d.y.data(),
          C::kWeighted ? d.w.data() : nullptr, d.n(), size};
}

template <class C>
void check_criterion(const char* name) {
  SCOPED_TRACE(name);
  // The tolerance absorbs rounding between the criteria's running sums and the direct references,
  // which add in a different order.
  constexpr double kTol = 1e-12;
  for (std::uint64_t seed : {1, 2, 3}) {
    // 60 rows on the default 12 levels, so most positions sit inside runs of tied values.
    const NodeData d(60, seed);
    C crit = make_criterion<C>(d);
    const NodeRows node = node_rows<C>(d);
    // start_node is called before impurity and sweep are asked about this node.
    crit.start_node(node);
    const double impurity = crit.impurity(node);
    EXPECT_NEAR(impurity, reference_impurity<C>(d, d.order), kTol);

    // Sweep: the best gain over every separable position, and a threshold between its neighbours.
    const SortedRows sorted{d.sv.data(), C::kClassification ? d.slab.data() : nullptr,
                            C::kClassification ? nullptr : d.sy.data(), C::kWeighted ? d.sw.data() : nullptr, d.n()};
    const SplitCandidate best = crit.sweep(sorted, node, impurity);
    // ASSERT rather than EXPECT, since best.k indexes sv below.
    ASSERT_TRUE(best.found);
    double top = -std::numeric_limits<double>::infinity();
    // Only positions whose neighbours are separable may split; top is the highest direct gain
    // among them.
    for (std::size_t k = 1; k < d.n(); ++k)
      if (separable(d.sv[k - 1], d.sv[k])) top = std::max(top, reference_gain<C>(d, k));
    EXPECT_NEAR(best.gain, top, kTol);
    // Checks that best.k is a position that reaches the top gain, not only that the gain figure is
    // right.
    EXPECT_NEAR(reference_gain<C>(d, best.k), top, kTol);
    // A threshold in [sv[k-1], sv[k]) sends exactly the first k sorted rows to the side of values
    // <= threshold, so it reproduces the split.
    EXPECT_LE(d.sv[best.k - 1], best.threshold);
    EXPECT_LT(best.threshold, d.sv[best.k]);

    // A random threshold: the screen brackets the gain the grower computes on the sorted order;
    // class counts give that gain exactly, without sorting.
    for (double t_draw : {-1.3, 0.1, 1.75}) {
      // Rows with values <= t_draw are exactly the first k of the ascending sorted order; no draw
      // is a multiple of 0.5, so none lands on a grid value.
      const std::size_t k = static_cast<std::size_t>(std::count_if(d.v.begin(), d.v.end(),
                                                                   [&](double x) { return x <= t_draw; }));
      // Both children are views into the sorted arrays cut at k, with their size field left at 0.
      const NodeRows left{sorted.lab, sorted.y, sorted.w, k, 0.0};
      const NodeRows right{sorted.lab ? sorted.lab + k : nullptr, sorted.y ? sorted.y + k : nullptr,
                           sorted.w ? sorted.w + k : nullptr, d.n() - k, 0.0};
      const double il = crit.impurity(left), ir = crit.impurity(right);
      double sl = static_cast<double>(k);
      // For weighted criteria sl sums the weights of the first k sorted rows; sr follows by
      // subtraction from the node size.
      if constexpr (C::kWeighted) sl = std::accumulate(d.sw.begin(), d.sw.begin() + static_cast<std::ptrdiff_t>(k), 0.0);
      const double sr = node.size - sl;
      // exact is the gain the grower would get at position k of the sorted order.
      const double exact = impurity - (sl / node.size) * il - (sr / node.size) * ir;
      if constexpr (C::kExactCounts) {
        const SplitCandidate p = crit.counts_split(d.v.data(), node, t_draw, impurity);
        EXPECT_EQ(p.k, k);
        // EXPECT_EQ, not NEAR: the count-based split must give this gain to the bit.
        EXPECT_EQ(p.gain, exact) << "draw " << t_draw;
        EXPECT_LE(d.sv[k - 1], p.threshold);
        EXPECT_LT(p.threshold, d.sv[k]);
      } else {
        const ScreenBounds b = crit.screen(d.v.data(), node, t_draw, impurity,
                                           -std::numeric_limits<double>::infinity());
        EXPECT_EQ(b.k, k);
        EXPECT_FALSE(b.beaten);
        EXPECT_LE(b.lower, exact) << "draw " << t_draw;
        EXPECT_GE(b.upper, exact) << "draw " << t_draw;
        // A feature that cannot reach the best gain so far is reported beaten.
        EXPECT_TRUE(crit.screen(d.v.data(), node, t_draw, impurity, b.upper + 1.0).beaten);
      }
    }
  }
}

TEST(SplitCriteria, AgreeWithDirectComputation) {
  check_criterion<GiniCriterion>("gini");
  check_criterion<WeightedGiniCriterion>("weighted gini");
  check_criterion<VarianceCriterion>("variance");
  check_criterion<WeightedVarianceCriterion>("weighted variance");
}

// The exhaustive sweep one position at a time, each gain by its formula as written: the criteria
// sweep in blocks, two positions per vector, and must give the same bits.
template <class C>
SplitCandidate one_position_sweep(const NodeData& d, const NodeRows& node, double impurity) {
  const std::size_t n = d.n();
  const double* sv = d.sv.data();
  const double total = node.size;
  auto weight = [&](std::size_t i) { return C::kWeighted ? d.sw[i] : 1.0; };
  SplitCandidate best;
  if constexpr (C::kClassification) {
    // present holds the distinct classes of the node in ascending order; only their shares enter
    // the Gini sums, in that order.
    std::vector<std::uint32_t> present(d.slab);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    double left[3] = {}, right[3] = {};
    // Every row starts on the right, and each step moves one row to the left.
    for (std::size_t i = 0; i < n; ++i) right[d.slab[i]] += weight(i);
    double wl = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
      left[d.slab[k - 1]] += weight(k - 1);
      right[d.slab[k - 1]] -= weight(k - 1);
      wl += weight(k - 1);
      // The counts move before the separability test, so skipped positions still carry their row
      // to the left.
      if (!separable(sv[k - 1], sv[k])) continue;
      const double nl = C::kWeighted ? wl : static_cast<double>(k);
      const double nr = C::kWeighted ? total - wl : static_cast<double>(n - k);
      double sl = 0.0, sr = 0.0;
      for (std::uint32_t c : present) sl += (left[c] / nl) * (left[c] / nl);
      for (std::uint32_t c : present) sr += (right[c] / nr) * (right[c] / nr);
      // An empty side, possible when every left weight is zero, counts as impurity 0 instead of
      // dividing by zero.
      const double il = nl > 0.0 ? 1.0 - sl : 0.0;
      const double ir = nr > 0.0 ? 1.0 - sr : 0.0;
      best.offer(impurity - (nl / total) * il - (nr / total) * ir, k, sv);
    }
  } else {
    // Sums of deviations from the node mean give each side's variance as mean(dev²) minus
    // mean(dev)².
    const double m = C::mean(node);
    double r_dd = 0.0, r_d = 0.0, l_dd = 0.0, l_d = 0.0, wl = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dev = d.sy[i] - m;
      r_dd += C::kWeighted ? (dev * dev) * weight(i) : dev * dev;
      r_d += C::kWeighted ? dev * weight(i) : dev;
    }
    for (std::size_t k = 1; k < n; ++k) {
      const double dev = d.sy[k - 1] - m;
      const double dd = C::kWeighted ? (dev * dev) * weight(k - 1) : dev * dev;
      const double dw = C::kWeighted ? dev * weight(k - 1) : dev;
      l_dd += dd;
      l_d += dw;
      r_dd -= dd;
      r_d -= dw;
      wl += weight(k - 1);
      if (!separable(sv[k - 1], sv[k])) continue;
      const double nl = C::kWeighted ? wl : static_cast<double>(k);
      const double nr = C::kWeighted ? total - wl : static_cast<double>(n - k);
      const double vl = l_dd / nl - (l_d / nl) * (l_d / nl);
      const double vr = r_dd / nr - (r_d / nr) * (r_d / nr);
      // A variance that rounds to a negative number counts as 0.
      const double il = nl > 0.0 && vl > 0.0 ? vl : 0.0;
      const double ir = nr > 0.0 && vr > 0.0 ? vr : 0.0;
      best.offer(impurity - (nl / total) * il - (nr / total) * ir, k, sv);
    }
  }
  return best;
}

template <class C>
void check_blocked_sweep(const char* name) {
  SCOPED_TRACE(name);
  // Node sizes around the block and lane boundaries; tied and continuous values.
  for (std::size_t n : {2, 3, 4, 255, 256, 257, 258, 259, 513, 1000}) {
    // levels 0 gives continuous values, 7 gives long runs of ties, and 300 gives sparse ties; with
    // n = 2 both values may tie, leaving no split, which found must then agree on.
    for (std::size_t levels : {0, 7, 300}) {
      const NodeData d(n, 7 * n + levels, levels);
      C crit = make_criterion<C>(d);
      const NodeRows node = node_rows<C>(d);
      crit.start_node(node);
      const double impurity = crit.impurity(node);
      const SortedRows sorted{d.sv.data(), C::kClassification ? d.slab.data() : nullptr,
                              C::kClassification ? nullptr : d.sy.data(), C::kWeighted ? d.sw.data() : nullptr,
                              n};
      const SplitCandidate got = crit.sweep(sorted, node, impurity);
      const SplitCandidate want = one_position_sweep<C>(d, node, impurity);
      SCOPED_TRACE("n " + std::to_string(n) + " levels " + std::to_string(levels));
      EXPECT_EQ(got.found, want.found);
      EXPECT_EQ(got.k, want.k);
      // bit_cast compares the raw bits, so even a last-bit rounding difference or a sign of zero
      // fails, where EXPECT_EQ on doubles treats -0.0 and 0.0 as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.gain), std::bit_cast<std::uint64_t>(want.gain));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got.threshold), std::bit_cast<std::uint64_t>(want.threshold));
    }
  }
}

TEST(SplitCriteria, BlockedSweepGivesTheOnePositionBits) {
  check_blocked_sweep<GiniCriterion>("gini");
  check_blocked_sweep<WeightedGiniCriterion>("weighted gini");
  check_blocked_sweep<VarianceCriterion>("variance");
  check_blocked_sweep<WeightedVarianceCriterion>("weighted variance");
}

}  // namespace
}  // namespace torvo
