#include "learner/tree/criteria.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "learner/tree/lanes.hpp"

namespace torvo {

namespace {

// The exhaustive sweeps run in two passes over blocks of this many sorted positions: first the
// running sums, in the sweep's order, one position after the other into block buffers (they stay
// in L1); then the gain of every position a threshold can separate, two positions per vector, by
// the same operations in the same order as the one-position formula (no contraction), so each gain
// has the bits it always had. Positions inside runs of equal values are never offered, so their
// gains are not computed at all (most positions, on tied data). Finally the block's gains are
// offered in order, so the first best position still wins.
constexpr std::size_t kSweepBlock = 256;

// Two block positions whose sums one vector evaluates: any two, or j and j + 1.
struct PositionPair {
  std::size_t a, b;
};
struct AdjacentPair {
  std::size_t a;
};
// The block buffer p at one position (a double) or at two (a vector).
inline double at(const double* p, std::size_t j) { return p[j]; }
inline V2 at(const double* p, PositionPair j) { return V2{p[j.a], p[j.b]}; }
inline V2 at(const double* p, AdjacentPair j) { return load2(p + j.a); }
// v where c, else 0.0 (per lane for vectors).
inline double keep_where(bool c, double v) { return keep_if(c, v); }
inline V2 keep_where(V2I c, V2 v) { return pick(c, v, V2{}); }
// v when v > 0, else 0.0 (also for NaN).
template <class T>
T positive_or_zero(T v) {
  return keep_where(v > T{}, v);
}

// Offers the separable positions k = k0 + j, j < len, of an n-row sweep over the sorted values sv
// to best, in order: gain_at(j, nl, nr) evaluates the gain of block position j for a double, or of
// a pair of positions for a vector (nl = k rows on the left, nr = n - k on the right).
template <class GainAt>
void offer_block(SplitCandidate& best, std::size_t k0, std::size_t len, std::size_t n, const double* sv,
                 GainAt gain_at) {
  std::size_t count = 0;
  for (std::size_t j = 0; j < len; ++j) count += separable(sv[k0 + j - 1], sv[k0 + j]) ? 1 : 0;
  if (count == 0) return;
  double gain[kSweepBlock];
  std::uint32_t open[kSweepBlock];
  // Without ties in the block every position is open, and its sums load as they lie.
  const bool all_open = count == len;
  if (!all_open) {
    std::size_t c = 0;
    for (std::size_t j = 0; j < len; ++j) {
      open[c] = static_cast<std::uint32_t>(j);
      c += separable(sv[k0 + j - 1], sv[k0 + j]) ? 1 : 0;
    }
  }
  const auto position = [&](std::size_t i) { return all_open ? i : std::size_t{open[i]}; };
  std::size_t i = 0;
  const auto pair_gains = [&](auto pair_at) {
    for (; i + 1 < count; i += 2) {
      const std::size_t ka = k0 + position(i), kb = k0 + position(i + 1);
      const V2 nl = {static_cast<double>(ka), static_cast<double>(kb)};
      const V2 nr = {static_cast<double>(n - ka), static_cast<double>(n - kb)};
      store2(gain + i, gain_at(pair_at(i), nl, nr));
    }
  };
  if (all_open)
    pair_gains([](std::size_t i) { return AdjacentPair{i}; });
  else
    pair_gains([&](std::size_t i) { return PositionPair{open[i], open[i + 1]}; });
  if (i < count) {
    const std::size_t k = k0 + position(i);
    gain[i] = gain_at(position(i), static_cast<double>(k), static_cast<double>(n - k));
  }
  for (i = 0; i < count; ++i) best.offer(gain[i], k0 + position(i), sv);
}

}  // namespace

void ClassSums::find_present(const std::uint32_t* lab, std::size_t n) {
  if (++stamp_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0u);
    stamp_ = 1;
  }
  present_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = lab[i];
    if (seen_[c] != stamp_) {
      seen_[c] = stamp_;
      present_.push_back(c);
    }
  }
  std::sort(present_.begin(), present_.end());
}

std::uint32_t ClassSums::add_leaf(Tree& tree, double total) const {
  std::size_t cls = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < leaf_.size(); ++c) {
    if (leaf_[c] >= best) {
      best = leaf_[c];
      cls = c;
    }
  }
  for (double& p : leaf_) p /= total;
  return tree.add_class_leaf(cls, leaf_);
}

// ---- Gini ------------------------------------------------------------------------------------

double GiniCriterion::impurity(const NodeRows& rows) {
  double* left = sums_.left();
  for (std::uint32_t c : sums_.present()) left[c] = 0.0;
  for (std::size_t i = 0; i < rows.n; ++i) left[rows.lab[i]] += 1.0;
  const double size = static_cast<double>(rows.n);
  double s = 0.0;
  for (std::uint32_t c : sums_.present()) {
    const double q = left[c] / size;
    s += q * q;
  }
  return 1.0 - s;
}

void GiniCriterion::start_node(const NodeRows& node) {
  sums_.find_present(node.lab, node.n);
  for (std::uint32_t c : sums_.present()) counts_[c] = 0;
  for (std::size_t i = 0; i < node.n; ++i) ++counts_[node.lab[i]];
}

SplitCandidate GiniCriterion::sweep(const SortedRows& sr, const NodeRows&, double impurity) {
  const std::span<const std::uint32_t> present = sums_.present();
  const std::uint32_t* lab = sr.lab;
  const double* sv = sr.sv;
  const std::size_t n = sr.n;
  const double size = static_cast<double>(n);
  // Class sums by position: the p-th present class at block position j is lb[p * kSweepBlock + j]
  // on the left, rb[...] on the right. Every sum is a row count, exact in doubles, so the running
  // sums are integer counts: the left count so far and the node's count less it, the same numbers
  // as adding and subtracting 1.0 row by row.
  const std::size_t n_present = present.size();
  double* lb = sums_.block(2 * n_present * kSweepBlock);
  double* rb = lb + n_present * kSweepBlock;
  std::size_t* seen = sums_.counts(n_present);
  std::fill(seen, seen + n_present, std::size_t{0});
  const auto gain_at = [&](auto j, auto nl, auto nr) {
    using T = decltype(nl);
    T sl{}, sr2{};
    for (std::size_t p = 0; p < n_present; ++p) {
      const T ql = at(lb + p * kSweepBlock, j) / nl;
      sl += ql * ql;
    }
    for (std::size_t p = 0; p < n_present; ++p) {
      const T qr = at(rb + p * kSweepBlock, j) / nr;
      sr2 += qr * qr;
    }
    return impurity - (nl / size) * (1.0 - sl) - (nr / size) * (1.0 - sr2);
  };
  SplitCandidate best;
  for (std::size_t k0 = 1; k0 < n; k0 += kSweepBlock) {
    const std::size_t len = std::min(kSweepBlock, n - k0);
    const std::uint32_t* block_lab = lab + (k0 - 1);
    for (std::size_t p = 0; p < n_present; ++p) {
      const std::uint32_t c = present[p];
      const std::size_t total = counts_[c];
      std::size_t left = seen[p];
      double* lp = lb + p * kSweepBlock;
      double* rp = rb + p * kSweepBlock;
      for (std::size_t j = 0; j < len; ++j) {
        left += block_lab[j] == c;
        lp[j] = static_cast<double>(left);
        rp[j] = static_cast<double>(total - left);
      }
      seen[p] = left;
    }
    offer_block(best, k0, len, n, sv, gain_at);
  }
  return best;
}

SplitCandidate GiniCriterion::counts_split(const double* vals, const NodeRows& node, double t_draw,
                                           double impurity) {
  const std::size_t n = node.n;
  double* left = sums_.left();
  double* right = sums_.right();
  const std::span<const std::uint32_t> present = sums_.present();
  for (std::uint32_t c : present) left[c] = right[c] = 0.0;
  double below = -std::numeric_limits<double>::infinity();  // largest value <= t_draw
  double above = std::numeric_limits<double>::infinity();   // smallest value > t_draw
  std::size_t k = 0;
  // Branch-free, same sums and the same left-to-right max/min as the two-way loop.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double* const sides[2] = {right, left};
  const std::uint32_t* lab = node.lab;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = vals[i];
    const bool l = v <= t_draw;
    k += l;
    sides[l][lab[i]] += 1.0;
    below = std::max(below, pick(l, v, -kInf));
    above = std::min(above, pick(l, kInf, v));
  }
  if (k == 0 || k >= n) return {};
  const double nl = static_cast<double>(k);
  const double nr = static_cast<double>(n - k);
  double sl = 0.0, sr = 0.0;
  for (std::uint32_t c : present) {
    const double q = left[c] / nl;
    sl += q * q;
  }
  for (std::uint32_t c : present) {
    const double q = right[c] / nr;
    sr += q * q;
  }
  const double size = static_cast<double>(n);
  SplitCandidate p;
  p.gain = impurity - (nl / size) * (1.0 - sl) - (nr / size) * (1.0 - sr);
  p.k = k;
  p.threshold = split_threshold(below, above);
  p.found = true;
  p.sorted = false;
  return p;
}

std::uint32_t GiniCriterion::leaf(Tree& tree, std::span<const std::size_t> list) const {
  std::vector<double>& totals = sums_.leaf_totals();
  std::fill(totals.begin(), totals.end(), 0.0);
  for (std::size_t r : list) totals[labels_[r]] += 1.0;
  return sums_.add_leaf(tree, static_cast<double>(list.size()));
}

// ---- weighted Gini ---------------------------------------------------------------------------

double WeightedGiniCriterion::impurity(const NodeRows& rows) {
  double* left = sums_.left();
  for (std::uint32_t c : sums_.present()) left[c] = 0.0;
  double v = 0.0;
  for (std::size_t i = 0; i < rows.n; ++i) {
    left[rows.lab[i]] += rows.w[i];
    v += rows.w[i];
  }
  if (v <= 0.0) return 0.0;
  double s = 0.0;
  for (std::uint32_t c : sums_.present()) {
    const double q = left[c] / v;
    s += q * q;
  }
  return 1.0 - s;
}

SplitCandidate WeightedGiniCriterion::sweep(const SortedRows& sr, const NodeRows& node, double impurity) {
  double* left = sums_.left();
  double* right = sums_.right();
  const std::span<const std::uint32_t> present = sums_.present();
  for (std::uint32_t c : present) left[c] = right[c] = 0.0;
  const std::uint32_t* lab = sr.lab;
  const double* w = sr.w;
  const double* sv = sr.sv;
  const std::size_t n = sr.n;
  for (std::size_t i = 0; i < n; ++i) right[lab[i]] += w[i];
  const double total = node.size;
  double wl = 0.0;
  // Class sums by position as in the unweighted sweep, and the left weight by position.
  const std::size_t n_present = present.size();
  double* lb = sums_.block(2 * n_present * kSweepBlock);
  double* rb = lb + n_present * kSweepBlock;
  double wls[kSweepBlock];
  // A side without weight has impurity 0.
  const auto gain_at = [&](auto j, auto nl, auto) {
    using T = decltype(nl);
    const T wl_j = at(wls, j);
    const T wr = total - wl_j;
    T s_l{}, s_r{};
    for (std::size_t p = 0; p < n_present; ++p) {
      const T q = at(lb + p * kSweepBlock, j) / wl_j;
      s_l += q * q;
    }
    for (std::size_t p = 0; p < n_present; ++p) {
      const T q = at(rb + p * kSweepBlock, j) / wr;
      s_r += q * q;
    }
    const T il = keep_where(wl_j > T{}, 1.0 - s_l);
    const T ir = keep_where(wr > T{}, 1.0 - s_r);
    return impurity - (wl_j / total) * il - (wr / total) * ir;
  };
  SplitCandidate best;
  for (std::size_t k0 = 1; k0 < n; k0 += kSweepBlock) {
    const std::size_t len = std::min(kSweepBlock, n - k0);
    for (std::size_t j = 0; j < len; ++j) {
      const std::uint32_t c = lab[k0 + j - 1];
      const double wi = w[k0 + j - 1];
      left[c] += wi;
      right[c] -= wi;
      wl += wi;
      for (std::size_t p = 0; p < n_present; ++p) {
        lb[p * kSweepBlock + j] = left[present[p]];
        rb[p * kSweepBlock + j] = right[present[p]];
      }
      wls[j] = wl;
    }
    offer_block(best, k0, len, n, sv, gain_at);
  }
  return best;
}

ScreenBounds WeightedGiniCriterion::screen(const double* v, const NodeRows& node, double t_draw, double impurity,
                                           double best_gain) {
  return screen_classif_weighted(v, node.lab, node.w, node.n, node.size, sums_.present(), sums_.left(),
                                 sums_.right(), t_draw, impurity, best_gain);
}

std::uint32_t WeightedGiniCriterion::leaf(Tree& tree, std::span<const std::size_t> list) const {
  std::vector<double>& totals = sums_.leaf_totals();
  std::fill(totals.begin(), totals.end(), 0.0);
  double w = 0.0;
  for (std::size_t r : list) {
    totals[labels_[r]] += weights_[r];
    w += weights_[r];
  }
  return sums_.add_leaf(tree, w);
}

// ---- variance --------------------------------------------------------------------------------

double VarianceCriterion::impurity(const NodeRows& rows) const {
  const double* y = rows.y;
  const std::size_t n = rows.n;
  const double size = static_cast<double>(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += y[i];
  const double mean = sum / size;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y[i] - mean;
    ss += d * d;
  }
  return ss / size;
}

double VarianceCriterion::mean(const NodeRows& node) {
  double sum = 0.0;
  for (std::size_t i = 0; i < node.n; ++i) sum += node.y[i];
  return sum / static_cast<double>(node.n);
}

SplitCandidate VarianceCriterion::sweep_around(const SortedRows& s, double impurity, double m) {
  const double* y = s.y;
  const double* sv = s.sv;
  const std::size_t n = s.n;
  double r_dd = 0.0, r_d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y[i] - m;
    r_dd += d * d;
    r_d += d;
  }
  double l_dd = 0.0, l_d = 0.0;
  const double size = static_cast<double>(n);
  double ldd[kSweepBlock], ld[kSweepBlock], rdd[kSweepBlock], rd[kSweepBlock];
  const auto gain_at = [&](auto j, auto nl, auto nr) {
    using T = decltype(nl);
    const T ml = at(ld, j) / nl;
    const T il = positive_or_zero(at(ldd, j) / nl - ml * ml);
    const T mr = at(rd, j) / nr;
    const T ir = positive_or_zero(at(rdd, j) / nr - mr * mr);
    return impurity - (nl / size) * il - (nr / size) * ir;
  };
  SplitCandidate best;
  for (std::size_t k0 = 1; k0 < n; k0 += kSweepBlock) {
    const std::size_t len = std::min(kSweepBlock, n - k0);
    for (std::size_t j = 0; j < len; ++j) {
      const double d = y[k0 + j - 1] - m;
      const double dd = d * d;
      l_dd += dd;
      l_d += d;
      r_dd -= dd;
      r_d -= d;
      ldd[j] = l_dd;
      ld[j] = l_d;
      rdd[j] = r_dd;
      rd[j] = r_d;
    }
    offer_block(best, k0, len, n, sv, gain_at);
  }
  return best;
}

std::uint32_t VarianceCriterion::leaf(Tree& tree, std::span<const std::size_t> list) const {
  double sum = 0.0;
  for (std::size_t r : list) sum += targets_[r];
  return tree.add_value_leaf(sum / static_cast<double>(list.size()));
}

// ---- weighted variance -----------------------------------------------------------------------

double WeightedVarianceCriterion::impurity(const NodeRows& rows) const {
  const double* y = rows.y;
  const double* w = rows.w;
  const std::size_t n = rows.n;
  double sw = 0.0, swy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sw += w[i];
    swy += w[i] * y[i];
  }
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double mean = swy / sw;
  double ss = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y[i] - mean;
    ss += (d * d) * w[i];
  }
  return ss / sw;
}

double WeightedVarianceCriterion::mean(const NodeRows& node) {
  double swy = 0.0;
  for (std::size_t i = 0; i < node.n; ++i) swy += node.w[i] * node.y[i];
  return swy / node.size;
}

SplitCandidate WeightedVarianceCriterion::sweep_around(const SortedRows& s, double impurity, double m,
                                                       double total) {
  const double* y = s.y;
  const double* w = s.w;
  const double* sv = s.sv;
  const std::size_t n = s.n;
  double r_dd = 0.0, r_d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y[i] - m;
    r_dd += (d * d) * w[i];
    r_d += d * w[i];
  }
  double l_dd = 0.0, l_d = 0.0, wl = 0.0;
  double ldd[kSweepBlock], ld[kSweepBlock], rdd[kSweepBlock], rd[kSweepBlock], wls[kSweepBlock];
  // A side without weight has impurity 0 (its mean is not computed from it).
  const auto gain_at = [&](auto j, auto nl, auto) {
    using T = decltype(nl);
    const T wl_j = at(wls, j);
    const T wr = total - wl_j;
    const T ml = at(ld, j) / wl_j;
    const T il = keep_where(wl_j > T{}, positive_or_zero(at(ldd, j) / wl_j - ml * ml));
    const T mr = at(rd, j) / wr;
    const T ir = keep_where(wr > T{}, positive_or_zero(at(rdd, j) / wr - mr * mr));
    return impurity - (wl_j / total) * il - (wr / total) * ir;
  };
  SplitCandidate best;
  for (std::size_t k0 = 1; k0 < n; k0 += kSweepBlock) {
    const std::size_t len = std::min(kSweepBlock, n - k0);
    for (std::size_t j = 0; j < len; ++j) {
      const double d = y[k0 + j - 1] - m;
      const double ddw = (d * d) * w[k0 + j - 1];
      const double dw = d * w[k0 + j - 1];
      l_dd += ddw;
      l_d += dw;
      r_dd -= ddw;
      r_d -= dw;
      wl += w[k0 + j - 1];
      ldd[j] = l_dd;
      ld[j] = l_d;
      rdd[j] = r_dd;
      rd[j] = r_d;
      wls[j] = wl;
    }
    offer_block(best, k0, len, n, sv, gain_at);
  }
  return best;
}

std::uint32_t WeightedVarianceCriterion::leaf(Tree& tree, std::span<const std::size_t> list) const {
  if (list.empty()) return tree.add_value_leaf(std::numeric_limits<double>::quiet_NaN());
  double swy = 0.0, sw = 0.0;
  for (std::size_t r : list) {
    swy += weights_[r] * targets_[r];
    sw += weights_[r];
  }
  return tree.add_value_leaf(swy / sw);
}

}  // namespace torvo
