// The builder against a literal, unoptimised transcription of the CART growing rules: copy and
// stable-sort each node's rows per feature, sweep with running sums, recurse. Trees, importances
// and generator states must agree bit for bit in every mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "learner/tree/node.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"
#include "case_text.hpp"

using namespace torvo;

namespace {

using Rows = std::vector<std::size_t>;

// Mirrors the tree builder's settings as plain fields and grows a tree by recursion in grow. A
// non-null labels pointer selects classification, otherwise targets are used. A null weights
// pointer gives every row weight 1 and measures node sizes as row counts. importances must be
// sized to the feature count before grow runs, because its size is the number of features scanned.
struct Reference {
  explicit Reference(const Matrix& data) : x(data) {}
  // Held by reference, so the matrix must outlive this object.
  const Matrix& x;
  const std::vector<std::uint64_t>* labels = nullptr;
  const std::vector<double>* targets = nullptr;
  // When null, w returns 1.0 and every size below is a row count, not a weight sum.
  const std::vector<double>* weights = nullptr;
  std::size_t k_classes = 0;
  // Empty means no depth limit; otherwise a node at this depth or deeper becomes a leaf.
  std::optional<std::uint64_t> max_depth;
  // Only when set and below the feature count are candidates drawn from rng; otherwise every
  // feature is scanned in index order and rng is not touched.
  std::optional<std::uint64_t> max_features;
  std::uint64_t min_split = 2, min_leaf = 1;
  bool random = false;
  std::vector<double> importances;
  // Must be non-null whenever max_features is below the feature count or random is set, since grow
  // draws from it then.
  RandomStream* rng = nullptr;

  bool classif() const { return labels != nullptr; }
  double w(std::size_t r) const { return weights ? (*weights)[r] : 1.0; }

  // Gini impurity for classes and variance for targets, each normalised by the node size (row
  // count, or total weight when weighted). For example, unweighted class counts {3, 1} give 1 -
  // (0.75² + 0.25²) = 0.375.
  double impurity(const Rows& rows) const {
    const double L = static_cast<double>(rows.size());
    if (classif()) {
      std::vector<double> c(k_classes, 0.0);
      double v = 0.0;
      for (auto r : rows) {
        c[(*labels)[r]] += w(r);
        v += w(r);
      }
      const double size = weights ? v : L;
      // A node whose weights sum to zero counts as pure instead of dividing by zero.
      if (weights && v <= 0.0) return 0.0;
      double s = 0.0;
      for (double ci : c) s += (ci / size) * (ci / size);
      return 1.0 - s;
    }
    // Two passes, the mean first and then the mean squared deviation from it, in list order.
    if (!weights) {
      double sum = 0.0;
      for (auto r : rows) sum += (*targets)[r];
      const double mean = sum / L;
      double ss = 0.0;
      for (auto r : rows) ss += ((*targets)[r] - mean) * ((*targets)[r] - mean);
      return ss / L;
    }
    // The weighted variance divides the weighted squared deviations from the weighted mean by the
    // total weight.
    double sw = 0.0, swy = 0.0;
    for (auto r : rows) {
      sw += w(r);
      swy += w(r) * (*targets)[r];
    }
    const double mean = swy / sw;
    double ss = 0.0;
    for (auto r : rows) ss += (((*targets)[r] - mean) * ((*targets)[r] - mean)) * w(r);
    return ss / sw;
  }

  // The S used as the denominator of every child proportion: a row count when unweighted, the
  // weight sum when weighted.
  double size_of(const Rows& rows) const {
    if (!weights) return static_cast<double>(rows.size());
    double s = 0.0;
    for (auto r : rows) s += w(r);
    return s;
  }

  // A class leaf stores the majority class and per-class proportions. A value leaf stores the
  // plain or weighted mean of the targets.
  void leaf(Tree& t, const Rows& rows) const {
    if (classif()) {
      std::vector<double> c(k_classes, 0.0);
      double total = 0.0;
      for (auto r : rows) {
        c[(*labels)[r]] += w(r);
        total += w(r);
      }
      if (!weights) total = static_cast<double>(rows.size());
      std::size_t best = 0;
      for (std::size_t i = 0; i < k_classes; ++i)
        if (c[i] >= c[best]) best = i;
      for (double& ci : c) ci /= total;
      t.add_class_leaf(best, c);
      return;
    }
    double num = 0.0, den = 0.0;
    for (auto r : rows) {
      num += weights ? w(r) * (*targets)[r] : (*targets)[r];
      den += w(r);
    }
    t.add_value_leaf(num / (weights ? den : static_cast<double>(rows.size())));
  }

  // Sweep statistics as the rules state them, for one sorted list: the proposals (g, k).
  void sweep(const Rows& s, std::size_t f, double I, double S, double& G, std::size_t& bk, double& bt,
             bool& found, Rows& best_rows) const {
    // Walks split positions k = 1..n-1, where rows s[0..k) go left and s[k..n) go right, moving
    // one row per step from the right running sums into the left. G, bk, bt, found and best_rows
    // are shared across every feature of the node. Because a gain must be strictly greater, the
    // first position and feature reaching a given gain is the one kept.
    const std::size_t n = s.size();
    if (classif()) {
      std::vector<double> L(k_classes, 0.0), R(k_classes, 0.0);
      for (auto r : s) R[(*labels)[r]] += w(r);
      double wl = 0.0;
      for (std::size_t k = 1; k < n; ++k) {
        L[(*labels)[s[k - 1]]] += w(s[k - 1]);
        R[(*labels)[s[k - 1]]] -= w(s[k - 1]);
        wl += w(s[k - 1]);
        const double a = x(s[k - 1], f), b = x(s[k], f);
        // Written as a negation so that a NaN difference also skips the position; values closer
        // than kSplitEpsilon cannot be separated.
        if (!(b - a >= kSplitEpsilon)) continue;
        // The right size is S minus the left weight rather than its own sum, so both sides add up
        // exactly to the node size.
        const double sl = weights ? wl : static_cast<double>(k);
        const double sr = weights ? S - wl : static_cast<double>(n - k);
        auto gini = [&](const std::vector<double>& c, double size) {
          if (weights && size <= 0.0) return 0.0;
          double q = 0.0;
          for (double ci : c) q += (ci / size) * (ci / size);
          return 1.0 - q;
        };
        // Gain is parent impurity minus the size-weighted child impurities. Example: I = 0.5, S =
        // 4, a pure left of 2 and a right holding {1, 1} give 0.5 - 0 - 0.5·0.5 = 0.25.
        const double g = I - (sl / S) * gini(L, sl) - (sr / S) * gini(R, sr);
        if (g > G) {
          G = g, bk = k, bt = split_threshold(a, b), found = true, best_rows = s;
        }
      }
      return;
    }
    // Deviations are taken from the node mean, which leaves the variance formula sdd/size -
    // (sd/size)² unchanged while keeping the running sums small.
    const double m = order_mean;  // the mean over the node's own list order
    // rdd and rd start as sums over the whole node; each step subtracts one row's share from the
    // right.
    double rdd = 0.0, rd = 0.0;
    for (auto r : s) {
      const double d = (*targets)[r] - m;
      rdd += weights ? (d * d) * w(r) : d * d;
      rd += weights ? d * w(r) : d;
    }
    double ldd = 0.0, ld = 0.0, wl = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
      const auto r = s[k - 1];
      const double d = (*targets)[r] - m;
      const double dd = weights ? (d * d) * w(r) : d * d;
      const double dw = weights ? d * w(r) : d;
      ldd += dd, ld += dw, rdd -= dd, rd -= dw, wl += w(r);
      const double a = x(s[k - 1], f), b = x(s[k], f);
      if (!(b - a >= kSplitEpsilon)) continue;
      const double sl = weights ? wl : static_cast<double>(k);
      const double sr = weights ? S - wl : static_cast<double>(n - k);
      auto var = [&](double sdd, double sd, double size) {
        if (weights && size <= 0.0) return 0.0;
        const double v = sdd / size - (sd / size) * (sd / size);
        // The shortcut formula can cancel to a tiny negative number, so it is clamped at zero.
        return v > 0.0 ? v : 0.0;
      };
      const double g = I - (sl / S) * var(ldd, ld, sl) - (sr / S) * var(rdd, rd, sr);
      if (g > G) {
        G = g, bk = k, bt = split_threshold(a, b), found = true, best_rows = s;
      }
    }
  }
  // Mutable so that the const sweep can read it; grow writes it once per regression node before
  // any feature is swept.
  mutable double order_mean = 0.0;

  // Builds nodes in preorder: the node's id is the tree size before it is added, then its left
  // subtree and then its right are grown, and the id is returned for the parent to link. A node
  // becomes a leaf with fewer than min_split rows, at max_depth, or when all labels or targets
  // agree.
  std::uint32_t grow(Tree& t, const Rows& rows, std::uint64_t depth) {
    const std::size_t n = rows.size();
    bool same = true;
    for (auto r : rows) {
      // Targets are compared by bit pattern, so 0.0 and -0.0 count as different.
      if (classif() ? (*labels)[r] != (*labels)[rows[0]]
                    : std::bit_cast<std::uint64_t>((*targets)[r]) != std::bit_cast<std::uint64_t>((*targets)[rows[0]]))
        same = false;
    }
    const auto id = static_cast<std::uint32_t>(t.size());
    if (n < min_split || (max_depth && depth >= *max_depth) || same) {
      leaf(t, rows);
      return id;
    }
    std::vector<std::size_t> cands;
    const std::size_t p = importances.size();
    // The generator advances only on this path, so in unlimited modes only random thresholds
    // consume draws.
    if (max_features && *max_features < p) {
      cands = rng->distinct_indices(p, *max_features);
    } else {
      cands.resize(p);
      std::iota(cands.begin(), cands.end(), std::size_t{0});
    }
    // The parent impurity and size are computed once and shared by every candidate feature.
    const double I = impurity(rows);
    const double S = size_of(rows);
    if (!classif()) {
      double num = 0.0;
      for (auto r : rows) num += weights ? w(r) * (*targets)[r] : (*targets)[r];
      order_mean = num / S;
    }
    // G starting at zero means only a split with positive gain is ever found.
    double G = 0.0, bt = 0.0;
    std::size_t bk = 0, bf = 0;
    bool found = false;
    Rows best_rows;
    for (auto f : cands) {
      // Each feature sorts its own copy of the rows, and the stable sort keeps the incoming order
      // among equal values. That order fixes the summation order here and the row order handed to
      // the children.
      Rows s = rows;
      std::stable_sort(s.begin(), s.end(), [&](auto a, auto b) { return x(a, f) < x(b, f); });
      if (!random) {
        bool before = found;
        double G0 = G;
        sweep(s, f, I, S, G, bk, bt, found, best_rows);
        // The feature is recorded only when its sweep raised G, either as the first find or as a
        // strict improvement.
        if (found && (!before || G > G0)) bf = f;
        continue;
      }
      // Random mode draws one threshold per candidate whose finite range spans at least
      // kSplitEpsilon; skipped features draw nothing. k counts the rows at or below the draw. For
      // example, values {1, 2, 3} with a draw of 2.4 give k = 2, and the stored threshold comes
      // from values 2 and 3, not from the draw.
      const double lo = x(s[0], f), hi = x(s[n - 1], f);
      if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi - lo >= kSplitEpsilon)) continue;
      const double td = rng->double_in(lo, hi);
      std::size_t k = 0;
      while (k < n && !(x(s[k], f) > td)) ++k;
      // A draw that leaves one side empty offers no split for this feature.
      if (k == 0 || k == n) continue;
      Rows l(s.begin(), s.begin() + static_cast<long>(k)), r(s.begin() + static_cast<long>(k), s.end());
      const double sl = weights ? size_of(l) : static_cast<double>(k);
      const double sr = weights ? S - sl : static_cast<double>(n - k);
      const double g = I - (sl / S) * impurity(l) - (sr / S) * impurity(r);
      if (g > G) G = g, bk = k, bt = split_threshold(x(s[k - 1], f), x(s[k], f)), found = true, best_rows = s, bf = f;
    }
    // The min_leaf check runs only on the overall winner and counts rows even in weighted modes. A
    // winner that leaves too few rows turns the node into a leaf rather than falling back to the
    // next-best split.
    if (!found || bk < min_leaf || n - bk < min_leaf) {
      leaf(t, rows);
      return id;
    }
    // Importance accumulates gain times node size, so larger and heavier nodes weigh more.
    importances[bf] += G * S;
    t.add_split(bf, bt);
    // Children take their rows from the winning feature's sorted copy, so their order follows that
    // sort.
    Rows l(best_rows.begin(), best_rows.begin() + static_cast<long>(bk));
    Rows r(best_rows.begin() + static_cast<long>(bk), best_rows.end());
    t.set_left(id, grow(t, l, depth + 1));
    t.set_right(id, grow(t, r, depth + 1));
    return id;
  }
};

struct Case {
  bool classif;
  bool weighted;
  bool random;
  std::optional<std::uint64_t> max_features;
  std::uint64_t min_leaf;
};

// Lets gtest print a readable description of each parameter set in test names and failure output.
void PrintTo(const Case& c, std::ostream* out) {
  *out << (c.classif ? "classif" : "regress") << test::flag_text("weighted", c.weighted)
       << test::flag_text("random", c.random) << ' ' << test::setting_text("max_features", c.max_features) << ' '
       << test::setting_text("min_leaf", c.min_leaf);
}

class BuilderMatchesReference : public ::testing::TestWithParam<Case> {};

// Builds one data set and one row list, grows a tree with the reference and with TreeBuilder from
// equally seeded generators, and compares trees, importances and the generators' next draws.
TEST_P(BuilderMatchesReference, SameTreeImportancesAndDraws) {
  const Case c = GetParam();
  auto gen = RandomStream::seeded(123);
  const std::size_t n = 600, p = 5;
  Matrix x(n, p);
  std::vector<std::uint64_t> labels(n);
  std::vector<double> targets(n), weights(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Rounding to quarter steps creates many tied feature values.
    for (std::size_t j = 0; j < p; ++j) x(r, j) = std::round(gen.double_in(-8.0, 8.0) * 4.0) / 4.0;  // ties
    x(r, 3) = gen.double_in(-1.0, 1.0) * 1e-15;  // below and near epsilon
    // Places -0.0 among the zeros of feature 2 every 37th row.
    if (r % 37 == 0) x(r, 2) = -0.0;
    // The first term is 0 or 1 and the second adds 2, giving labels 0..3, which matches k_classes
    // = 4.
    labels[r] = (x(r, 0) + x(r, 1) > 0) + (x(r, 2) > 3 ? 2 : 0);
    targets[r] = x(r, 0) * x(r, 1) + std::sin(x(r, 2)) + 0.1 * gen.double_in(-1.0, 1.0);
    // Every eleventh row weighs zero, which exercises the zero-weight guards.
    weights[r] = (r % 11 == 0) ? 0.0 : gen.double_in(0.1, 3.0);
  }
  Rows rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // A bootstrap-like list with repeats, positive weights only for the weighted modes.
  for (std::size_t i = 0; i < n; ++i) rows[i] = gen.index_in(0, n);
  if (c.weighted) rows = retain_positive_weight(rows, weights, n);

  TreeBuilder b;
  b.max_depth = 9;
  b.max_features = c.max_features;
  b.feature_importances.assign(p, 0.0);
  b.min_samples_split = 2;
  b.min_samples_leaf = c.min_leaf;
  b.n_features = p;
  b.random_thresholds = c.random;
  // Both streams start from the same seed; the builder consumes r1 and the reference r2, so equal
  // next draws at the end mean both consumed the same sequence.
  auto r1 = RandomStream::seeded(5), r2 = RandomStream::seeded(5);

  Reference ref(x);
  ref.labels = c.classif ? &labels : nullptr;
  ref.targets = c.classif ? nullptr : &targets;
  ref.weights = c.weighted ? &weights : nullptr;
  ref.k_classes = 4;
  ref.max_depth = 9;
  ref.max_features = c.max_features;
  ref.min_leaf = c.min_leaf;
  ref.random = c.random;
  ref.importances.assign(p, 0.0);
  ref.rng = &r2;
  Tree expected;
  // The reference grows from depth 0 with the same rows, depth limit and split limits as the
  // builder.
  ref.grow(expected, rows, 0);

  Tree got;
  if (c.classif && c.weighted) got = b.build_classifier_weighted(x, labels, weights, rows, 4, 0, r1);
  else if (c.classif) got = b.build_classifier(x, labels, rows, 4, 0, r1);
  else if (c.weighted) got = b.build_regressor_weighted(x, targets, weights, rows, 0, r1);
  else got = b.build_regressor(x, targets, rows, 0, r1);

  // Requires a tree of more than 20 nodes so that the comparison covers many splits.
  EXPECT_GT(got.size(), 20u);
  EXPECT_TRUE(got == expected.in_preorder());
  // Bit patterns are compared so that any rounding difference or sign of zero fails.
  for (std::size_t j = 0; j < p; ++j)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(b.feature_importances[j]), std::bit_cast<std::uint64_t>(ref.importances[j]));
  EXPECT_EQ(r1.next_u64(), r2.next_u64());
}

// Covers all four task and weighting modes exhaustively and with three random-threshold
// candidates, plus two mixes of a feature limit with a larger min_leaf.
INSTANTIATE_TEST_SUITE_P(
    AllModes, BuilderMatchesReference,
    ::testing::Values(Case{true, false, false, std::nullopt, 1}, Case{true, true, false, std::nullopt, 1},
                      Case{false, false, false, std::nullopt, 1}, Case{false, true, false, std::nullopt, 1},
                      Case{true, false, true, 3, 1}, Case{true, true, true, 3, 1}, Case{false, false, true, 3, 1},
                      Case{false, true, true, 3, 1}, Case{true, false, false, 2, 3}, Case{false, true, false, 2, 4}));

}  // namespace
