#include "learner/tree/random_screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "learner/tree/lanes.hpp"

namespace torvo {

// The smallest and largest of v[0 .. n), in four independent lanes. Which zero (-0.0 or 0.0)
// comes out may differ from a left-to-right scan, but neither the draw nor the range tests can
// tell them apart.
void value_range(const double* v, std::size_t n, double& lo, double& hi) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Lane j takes positions j mod 4, as two-wide vectors; each step is std::min / std::max.
  V2 l01 = {kInf, kInf}, l23 = {kInf, kInf}, h01 = {-kInf, -kInf}, h23 = {-kInf, -kInf};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 a = load2(v + i), b = load2(v + i + 2);
    l01 = a < l01 ? a : l01;
    l23 = b < l23 ? b : l23;
    h01 = h01 < a ? a : h01;
    h23 = h23 < b ? b : h23;
  }
  double l[4] = {l01[0], l01[1], l23[0], l23[1]};
  double h[4] = {h01[0], h01[1], h23[0], h23[1]};
  for (; i < n; ++i) {
    l[0] = std::min(l[0], v[i]);
    h[0] = std::max(h[0], v[i]);
  }
  lo = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
  hi = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
}

namespace {

// Upper bound of the unit roundoff accumulated by m rounded operations (gamma_m).
double gamma(std::size_t m) {
  constexpr double kUnit = 1.1102230246251565e-16;  // 2^-53
  const double mu = static_cast<double>(m) * kUnit;
  return mu / (1.0 - mu);
}

// g = impurity - a * il - b * ir was computed from inputs that the sorted-order computation
// reproduces within da, bl, db, br (each of the two computations lies within these of the
// exact values). Records the bounds of the sorted-order gain; beaten when it cannot exceed best_gain.
ScreenBounds cannot_beat(ScreenBounds out, double g, double impurity, double a, double da, double il, double bl,
                         double b, double db, double ir, double br, double best_gain) {
  constexpr double kUnit = 1.1102230246251565e-16;
  const double al = a + 2.0 * da, bh = b + 2.0 * db;
  const double il_hi = std::fabs(il) + 2.0 * bl, ir_hi = std::fabs(ir) + 2.0 * br;
  const double spread = 2.0 * da * il_hi + a * 2.0 * bl + 2.0 * db * ir_hi + b * 2.0 * br +
                        8.0 * kUnit * (std::fabs(impurity) + al * il_hi + bh * ir_hi);
  const double upper = g + 2.0 * spread;
  if (!std::isfinite(upper)) return out;
  out.lower = g - 2.0 * spread;
  out.upper = upper;
  out.beaten = upper < best_gain;
  return out;
}

// Side shares of the weighted gain: a = W_l / W, b = (W - W_l) / W, with their error bounds
// given that W_l is a sum of len_l non-negative weights. False when they are not usable.
bool weighted_shares(double total, double wl, std::size_t len_l, double& a, double& da, double& b, double& db) {
  constexpr double kUnit = 1.1102230246251565e-16;
  if (!(total > 0.0) || !std::isfinite(total)) return false;
  const double err_wl = 1.02 * gamma(len_l) * wl;
  const double wr = total - wl;
  const double err_wr = err_wl + 4.0 * kUnit * (std::fabs(wr) + 2.0 * err_wl);
  a = wl / total;
  b = wr / total;
  da = err_wl / total + 4.0 * kUnit * std::fabs(a);
  db = err_wr / total + 4.0 * kUnit * std::fabs(b);
  return std::isfinite(a) && std::isfinite(b);
}

}  // namespace

// The gain of a random threshold depends on the order of its sums (the sorted order), but only
// within rounding. Computes the gain with sums in node order plus a rigorous bound on how far
// the sorted-order gain can lie from it; true when even the bound cannot beat best_gain, so the
// feature need not be sorted. `k` is the left side's row count.
ScreenBounds screen_regress(const double* v, const double* y, std::size_t n, double t_draw, double impurity,
                            double best_gain) {
  ScreenBounds out;
  // Two-wide vectors, two of them per step, branch-free (the sides are unpredictable). The sums
  // only screen: the bounds below hold for any summation order, and the exact gains of the
  // features that pass are computed in sorted order, so the lanes change no result.
  const V2 t2 = {t_draw, t_draw};
  const V2I abs_mask = {0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll};
  V2 sl0 = {}, sl1 = {}, sr0 = {}, sr1 = {}, al0 = {}, al1 = {}, ar0 = {}, ar1 = {};
  V2I k0 = {}, k1 = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 va = load2(v + i), vb = load2(v + i + 2);
    const V2 ya = load2(y + i), yb = load2(y + i + 2);
    const V2I ma = va <= t2, mb = vb <= t2;
    const V2I yai = std::bit_cast<V2I>(ya), ybi = std::bit_cast<V2I>(yb);
    const V2I yla = yai & ma, ylb = ybi & mb, yra = yai & ~ma, yrb = ybi & ~mb;
    sl0 += std::bit_cast<V2>(yla);
    sl1 += std::bit_cast<V2>(ylb);
    sr0 += std::bit_cast<V2>(yra);
    sr1 += std::bit_cast<V2>(yrb);
    const V2I ala = yla & abs_mask, alb = ylb & abs_mask, ara = yra & abs_mask, arb = yrb & abs_mask;
    al0 += std::bit_cast<V2>(ala);
    al1 += std::bit_cast<V2>(alb);
    ar0 += std::bit_cast<V2>(ara);
    ar1 += std::bit_cast<V2>(arb);
    k0 -= ma;
    k1 -= mb;
  }
  double sum_l = (sl0[0] + sl0[1]) + (sl1[0] + sl1[1]);
  double sum_r = (sr0[0] + sr0[1]) + (sr1[0] + sr1[1]);
  double abs_l = (al0[0] + al0[1]) + (al1[0] + al1[1]);
  double abs_r = (ar0[0] + ar0[1]) + (ar1[0] + ar1[1]);
  std::size_t k = static_cast<std::size_t>((k0[0] + k0[1]) + (k1[0] + k1[1]));
  for (; i < n; ++i) {
    const bool l = v[i] <= t_draw;
    const double yl = keep_if(l, y[i]);
    const double yr = keep_if(!l, y[i]);
    sum_l += yl;
    sum_r += yr;
    abs_l += std::fabs(yl);
    abs_r += std::fabs(yr);
    k += l;
  }
  out.k = k;
  if (k == 0 || k >= n) return out;
  const double nl = static_cast<double>(k);
  const double nr = static_cast<double>(n - k);
  const double mean_l = sum_l / nl;
  const double mean_r = sum_r / nr;
  const V2 ml2 = {mean_l, mean_l}, mr2 = {mean_r, mean_r};
  V2 ql0 = {}, ql1 = {}, qr0 = {}, qr1 = {};
  i = 0;
  for (; i + 4 <= n; i += 4) {
    const V2 va = load2(v + i), vb = load2(v + i + 2);
    const V2I ma = va <= t2, mb = vb <= t2;
    const V2 da = load2(y + i) - (ma ? ml2 : mr2), db = load2(y + i + 2) - (mb ? ml2 : mr2);
    const V2 dda = da * da, ddb = db * db;
    const V2I ddai = std::bit_cast<V2I>(dda), ddbi = std::bit_cast<V2I>(ddb);
    const V2I la = ddai & ma, lb = ddbi & mb, ra = ddai & ~ma, rb = ddbi & ~mb;
    ql0 += std::bit_cast<V2>(la);
    ql1 += std::bit_cast<V2>(lb);
    qr0 += std::bit_cast<V2>(ra);
    qr1 += std::bit_cast<V2>(rb);
  }
  double ss_l = (ql0[0] + ql0[1]) + (ql1[0] + ql1[1]);
  double ss_r = (qr0[0] + qr0[1]) + (qr1[0] + qr1[1]);
  for (; i < n; ++i) {
    const bool l = v[i] <= t_draw;
    const double d = y[i] - pick(l, mean_l, mean_r);
    const double dd = d * d;
    ss_l += keep_if(l, dd);
    ss_r += keep_if(!l, dd);
  }
  const double il = ss_l / nl;
  const double ir = ss_r / nr;
  const double size = static_cast<double>(n);
  const double a = nl / size;
  const double b = nr / size;
  const double g = impurity - a * il - b * ir;
  // Any summation order gives (true variance + e^2)(1 + theta), |theta| <= gamma(L + 3), where
  // e, the error of the computed mean, is at most gamma(L + 1) times the mean absolute value.
  auto variance_bound = [](double var, double abs_sum, std::size_t len) {
    const double e = 1.02 * gamma(len + 1) * (abs_sum / static_cast<double>(len));
    return e * e + 1.02 * gamma(len + 3) * (std::fabs(var) + 2.0 * e * e) + 1e-300;
  };
  const double bl = variance_bound(il, abs_l, k);
  const double br = variance_bound(ir, abs_r, n - k);
  return cannot_beat(out, g, impurity, a, 0.0, il, bl, b, 0.0, ir, br, best_gain);
}

// The weighted-regression counterpart of screen_regress (non-negative weights only).
ScreenBounds screen_regress_weighted(const double* v, const double* y, const double* w, std::size_t n,
                                     double node_size, double t_draw, double impurity, double best_gain) {
  ScreenBounds out;
  double sw_l = 0.0, sw_r = 0.0, swy_l = 0.0, swy_r = 0.0, abs_l = 0.0, abs_r = 0.0;
  bool negative = false;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double wy = w[i] * y[i];
    negative |= w[i] < 0.0;
    if (v[i] <= t_draw) {
      sw_l += w[i];
      swy_l += wy;
      abs_l += std::fabs(wy);
      ++k;
    } else {
      sw_r += w[i];
      swy_r += wy;
      abs_r += std::fabs(wy);
    }
  }
  out.k = k;
  if (k == 0 || k >= n || negative || !(sw_l > 0.0) || !(sw_r > 0.0)) return out;
  const double mean_l = swy_l / sw_l;
  const double mean_r = swy_r / sw_r;
  double ss_l = 0.0, ss_r = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] <= t_draw) {
      const double d = y[i] - mean_l;
      ss_l += (d * d) * w[i];
    } else {
      const double d = y[i] - mean_r;
      ss_r += (d * d) * w[i];
    }
  }
  const double il = ss_l / sw_l;
  const double ir = ss_r / sw_r;
  double a, da, b, db;
  if (!weighted_shares(node_size, sw_l, k, a, da, b, db)) return out;
  const double g = impurity - a * il - b * ir;
  // As in screen_regress; the weighted mean's error is at most 3 gamma(L + 1) times
  // sum |w y| / sum w, and the final division adds the weight sum's own error.
  auto variance_bound = [](double var, double abs_sum, double sw, std::size_t len) {
    const double e = 1.02 * 3.0 * gamma(len + 1) * (abs_sum / sw);
    return e * e + 1.02 * gamma(2 * len + 6) * (std::fabs(var) + 2.0 * e * e) + 1e-300;
  };
  const double bl = variance_bound(il, abs_l, sw_l, k);
  const double br = variance_bound(ir, abs_r, sw_r, n - k);
  return cannot_beat(out, g, impurity, a, da, il, bl, b, db, ir, br, best_gain);
}

// The weighted-classification counterpart of screen_regress (non-negative weights only).
ScreenBounds screen_classif_weighted(const double* v, const std::uint32_t* lab, const double* w, std::size_t n,
                                     double node_size, std::span<const std::uint32_t> present, double* left,
                                     double* right, double t_draw, double impurity, double best_gain) {
  ScreenBounds out;
  for (std::uint32_t c : present) left[c] = right[c] = 0.0;
  double sw_l = 0.0, sw_r = 0.0;
  bool negative = false;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    negative |= w[i] < 0.0;
    if (v[i] <= t_draw) {
      left[lab[i]] += w[i];
      sw_l += w[i];
      ++k;
    } else {
      right[lab[i]] += w[i];
      sw_r += w[i];
    }
  }
  out.k = k;
  if (k == 0 || k >= n || negative || !(sw_l > 0.0) || !(sw_r > 0.0)) return out;
  double s_l = 0.0, s_r = 0.0;
  for (std::uint32_t c : present) {
    const double q = left[c] / sw_l;
    s_l += q * q;
  }
  for (std::uint32_t c : present) {
    const double q = right[c] / sw_r;
    s_r += q * q;
  }
  const double il = 1.0 - s_l;
  const double ir = 1.0 - s_r;
  double a, da, b, db;
  if (!weighted_shares(node_size, sw_l, k, a, da, b, db)) return out;
  const double g = impurity - a * il - b * ir;
  // Class sums and side weights carry relative error gamma(L) each, so every squared share, and
  // their sum over the K present classes, carries at most gamma(4 L + K + 3).
  constexpr double kUnit = 1.1102230246251565e-16;
  const std::size_t kc = present.size();
  const double bl = 1.02 * gamma(4 * k + kc + 3) * (std::fabs(s_l) + 1.0) + kUnit + 1e-300;
  const double br = 1.02 * gamma(4 * (n - k) + kc + 3) * (std::fabs(s_r) + 1.0) + kUnit + 1e-300;
  return cannot_beat(out, g, impurity, a, da, il, bl, b, db, ir, br, best_gain);
}

}  // namespace torvo
