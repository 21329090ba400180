/*
 * Turns raw values into ten equal-width bin codes and measures entropy, mutual information and
 * conditional mutual information from count tables over those codes. The measures first check
 * their codes with require_codes and then fill fixed arrays of 10, 100 or 1000 cells. Those counts
 * are either passed to entropy_of_counts or summed directly as log terms. conditional_mi builds
 * the combined y * 10 + z codes and the two entropies that depend only on Y and Z, then hands them
 * to conditional_mi_given, which greedy_select also calls directly.
 */
#include "preprocess/mutual_info.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "error.hpp"
#include "platform/saturating.hpp"

namespace torvo {

namespace {

constexpr std::size_t kBins = 10;

// Each code indexes a 10-wide axis of a count table, so a code of 10 or more would land outside
// the array.
void require_codes(std::span<const std::uint8_t> codes) {
  for (std::uint8_t c : codes) {
    if (c >= kBins) throw InternalFailure("bin code " + std::to_string(c) + " is not below 10");
  }
}

}  // namespace

BinCodes equal_width_bins(std::span<const double> values) {
  double lo = INFINITY, hi = -INFINITY;
  for (double v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The range lo..hi is cut into ten bins. With lo = 0 and hi = 10, the value 3.5 scales to 3.5
  // and falls in bin 3, while the maximum scales to exactly 10 and is clamped to bin 9. A spread
  // below 1e-10 uses a width of 1e-10, so constant values all map to 0.
  const double spread = hi - lo;
  const double width = spread > 1e-10 ? spread : 1e-10;
  BinCodes codes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t t = saturating_u64(((values[i] - lo) / width) * 10.0);
    codes[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(t, kBins - 1));
  }
  return codes;
}

BinCodes column_bin_codes(const Matrix& x) {
  const std::size_t n = x.rows(), m = x.cols();
  BinCodes codes(n * m);
  std::vector<double> column(n);
  for (std::size_t f = 0; f < m; ++f) {
    for (std::size_t r = 0; r < n; ++r) column[r] = x(r, f);
    const BinCodes c = equal_width_bins(column);
    std::copy(c.begin(), c.end(), codes.begin() + static_cast<std::ptrdiff_t>(f * n));
  }
  return codes;
}

namespace mutual_info_detail {

double entropy_of_counts(std::span<const std::uint64_t> counts, double n) {
  double h = 0.0;
  for (std::uint64_t count : counts) {
    // Empty cells are skipped because their term counts as 0 and log(0) would be -infinity.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    h -= std::log(p) * p;
  }
  return h;
}

double conditional_mi_given(std::span<const std::uint8_t> x, std::span<const std::uint8_t> yz,
                            std::span<const std::uint8_t> z, double h_yz, double h_z) {
  std::array<std::uint64_t, kBins * kBins> xz{};
  std::array<std::uint64_t, kBins * kBins * kBins> xyz{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    // xyz is indexed x * 100 + (y * 10 + z), so its 1000 cells cover every triple.
    ++xz[x[i] * kBins + z[i]];
    ++xyz[x[i] * kBins * kBins + yz[i]];
  }
  const double n = static_cast<double>(x.size());
  const double h_xz = entropy_of_counts(xz, n);
  const double h_xyz = entropy_of_counts(xyz, n);
  // I(X; Y | Z) = H(X, Z) + H(Y, Z) - H(X, Y, Z) - H(Z). The terms are added in this fixed order
  // so results repeat exactly, and a result that rounds below 0 is clamped.
  const double cmi = ((h_xz + h_yz) - h_xyz) - h_z;
  return cmi > 0.0 ? cmi : 0.0;
}

}  // namespace mutual_info_detail

double mi_from_bins(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  require_codes(a);
  require_codes(b);
  const std::size_t len = std::min(a.size(), b.size());
  std::array<std::uint64_t, kBins * kBins> joint{};
  std::array<std::uint64_t, kBins> count_a{}, count_b{};
  for (std::size_t i = 0; i < len; ++i) {
    ++joint[a[i] * kBins + b[i]];
    ++count_a[a[i]];
    ++count_b[b[i]];
  }
  const double n = static_cast<double>(a.size());
  double mi = 0.0;
  for (std::size_t va = 0; va < kBins; ++va) {
    if (count_a[va] == 0) continue;
    const double p_a = static_cast<double>(count_a[va]) / n;
    for (std::size_t vb = 0; vb < kBins; ++vb) {
      const std::uint64_t count = joint[va * kBins + vb];
      if (count == 0) continue;
      const double p_ab = static_cast<double>(count) / n;
      const double p_b = static_cast<double>(count_b[vb]) / n;
      // Each term is p_ab * ln(p_ab / (p_a * p_b)). Only cells with a joint count are visited, so
      // neither p_a nor p_b is 0 here.
      mi += std::log(p_ab / (p_b * p_a)) * p_ab;
    }
  }
  return mi > 0.0 ? mi : 0.0;
}

double joint_entropy(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  require_codes(a);
  require_codes(b);
  const std::size_t len = std::min(a.size(), b.size());
  std::array<std::uint64_t, kBins * kBins> joint{};
  for (std::size_t i = 0; i < len; ++i) ++joint[a[i] * kBins + b[i]];
  return mutual_info_detail::entropy_of_counts(joint, static_cast<double>(a.size()));
}

double conditional_mi(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                      std::span<const std::uint8_t> z) {
  require_codes(x);
  require_codes(y);
  require_codes(z);
  if (y.size() != x.size() || z.size() != x.size()) throw InternalFailure("conditional_mi: unequal code lists");
  std::vector<std::uint8_t> yz(x.size());
  std::array<std::uint64_t, kBins> count_z{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    yz[i] = static_cast<std::uint8_t>(y[i] * kBins + z[i]);
    ++count_z[z[i]];
  }
  const double h_yz = joint_entropy(y, z);
  const double h_z = mutual_info_detail::entropy_of_counts(count_z, static_cast<double>(z.size()));
  return mutual_info_detail::conditional_mi_given(x, yz, z, h_yz, h_z);
}

}  // namespace torvo
