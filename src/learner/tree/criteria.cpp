#include "learner/tree/criteria.hpp"

#include <algorithm>
#include <limits>

#include "learner/tree/lanes.hpp"

namespace torvo {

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

SplitCandidate GiniCriterion::sweep(const SortedRows& sr, const NodeRows&, double impurity) {
  double* left = sums_.left();
  double* right = sums_.right();
  const std::span<const std::uint32_t> present = sums_.present();
  for (std::uint32_t c : present) left[c] = right[c] = 0.0;
  const std::uint32_t* lab = sr.lab;
  const double* sv = sr.sv;
  const std::size_t n = sr.n;
  for (std::size_t i = 0; i < n; ++i) right[lab[i]] += 1.0;
  const double size = static_cast<double>(n);
  SplitCandidate best;
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint32_t c = lab[k - 1];
    left[c] += 1.0;
    right[c] -= 1.0;
    if (!separable(sv[k - 1], sv[k])) continue;
    const double nl = static_cast<double>(k);
    const double nr = static_cast<double>(n - k);
    double sl = 0.0, sr2 = 0.0;
    for (std::uint32_t j : present) {
      const double ql = left[j] / nl;
      sl += ql * ql;
    }
    for (std::uint32_t j : present) {
      const double qr = right[j] / nr;
      sr2 += qr * qr;
    }
    const double g = impurity - (nl / size) * (1.0 - sl) - (nr / size) * (1.0 - sr2);
    best.offer(g, k, sv);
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
  SplitCandidate best;
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint32_t c = lab[k - 1];
    left[c] += w[k - 1];
    right[c] -= w[k - 1];
    wl += w[k - 1];
    if (!separable(sv[k - 1], sv[k])) continue;
    const double wr = total - wl;
    double il = 0.0, ir = 0.0;
    if (wl > 0.0) {
      double s = 0.0;
      for (std::uint32_t j : present) {
        const double q = left[j] / wl;
        s += q * q;
      }
      il = 1.0 - s;
    }
    if (wr > 0.0) {
      double s = 0.0;
      for (std::uint32_t j : present) {
        const double q = right[j] / wr;
        s += q * q;
      }
      ir = 1.0 - s;
    }
    const double g = impurity - (wl / total) * il - (wr / total) * ir;
    best.offer(g, k, sv);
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
  SplitCandidate best;
  for (std::size_t k = 1; k < n; ++k) {
    const double d = y[k - 1] - m;
    const double dd = d * d;
    l_dd += dd;
    l_d += d;
    r_dd -= dd;
    r_d -= d;
    if (!separable(sv[k - 1], sv[k])) continue;
    const double nl = static_cast<double>(k);
    const double nr = static_cast<double>(n - k);
    const double ml = l_d / nl;
    double il = l_dd / nl - ml * ml;
    if (!(il > 0.0)) il = 0.0;
    const double mr = r_d / nr;
    double ir = r_dd / nr - mr * mr;
    if (!(ir > 0.0)) ir = 0.0;
    const double g = impurity - (nl / size) * il - (nr / size) * ir;
    best.offer(g, k, sv);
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
  SplitCandidate best;
  for (std::size_t k = 1; k < n; ++k) {
    const double d = y[k - 1] - m;
    const double ddw = (d * d) * w[k - 1];
    const double dw = d * w[k - 1];
    l_dd += ddw;
    l_d += dw;
    r_dd -= ddw;
    r_d -= dw;
    wl += w[k - 1];
    if (!separable(sv[k - 1], sv[k])) continue;
    const double wr = total - wl;
    double il = 0.0, ir = 0.0;
    if (wl > 0.0) {
      const double ml = l_d / wl;
      il = l_dd / wl - ml * ml;
      if (!(il > 0.0)) il = 0.0;
    }
    if (wr > 0.0) {
      const double mr = r_d / wr;
      ir = r_dd / wr - mr * mr;
      if (!(ir > 0.0)) ir = 0.0;
    }
    const double g = impurity - (wl / total) * il - (wr / total) * ir;
    best.offer(g, k, sv);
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
