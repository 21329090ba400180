// The estimate rule must never settle a comparison the other way than the sum in row order: sums
// in another order are tested against bounds a few units in the last place around the serial sum,
// where a margin too small would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "learner/hist/sum_estimate.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

struct Sums {
  double serial = 0.0;
  double blocked = 0.0;
  double magnitude = 0.0;
};

// The row-order sum, and a blocked sum with four accumulators per block (a different order).
Sums sums_of(const std::vector<double>& v, std::size_t block) {
  Sums s;
  for (const double x : v) s.serial += x;
  for (std::size_t lo = 0; lo < v.size(); lo += block) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = lo; i < std::min(v.size(), lo + block); ++i) {
      acc[i % 4] += v[i];
      s.magnitude += std::abs(v[i]);
    }
    s.blocked += (acc[3] + acc[1]) + (acc[2] + acc[0]);
  }
  return s;
}

TEST(SumEstimate, NeverSettlesAgainstTheSumInRowOrder) {
  RandomStream rng = RandomStream::seeded(11);
  std::size_t settled = 0;
  std::size_t open = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + rng.index_in(0, 5000);
    const bool mixed_signs = trial % 3 == 0;
    std::vector<double> v(n);
    for (double& x : v) {
      // Magnitudes over many binades, so the order changes the rounding.
      x = std::ldexp(rng.unit_double(), static_cast<int>(rng.index_in(0, 40)) - 20);
      if (mixed_signs && rng.coin()) x = -x;
    }
    const Sums s = sums_of(v, 1 + rng.index_in(0, 700));
    // Bounds a few units in the last place around the serial sum, and around the margin's edges.
    std::vector<double> bounds;
    for (int ulps = -64; ulps <= 64; ulps += 8) {
      double bound = s.serial;
      for (int k = 0; k < std::abs(ulps); ++k) bound = std::nextafter(bound, ulps < 0 ? -1e300 : 1e300);
      bounds.push_back(bound);
    }
    const double margin = 4.0 * static_cast<double>(n) * (std::numeric_limits<double>::epsilon() / 2) * s.magnitude;
    for (const double f : {-4.0, -2.0, -1.01, -1.0, -0.99, -0.5, -0.1, 0.1, 0.5, 0.99, 1.0, 1.01, 2.0, 4.0}) {
      bounds.push_back(s.serial + f * margin);
      bounds.push_back(s.blocked + f * margin);
    }
    for (const double bound : bounds) {
      const auto below = estimate_below(s.blocked, s.magnitude, n, bound);
      if (below) {
        EXPECT_EQ(*below, s.serial < bound) << "n " << n << " bound " << bound;
        ++settled;
      } else {
        ++open;
      }
    }
    // Far from the sum the estimate settles it.
    EXPECT_EQ(estimate_below(s.blocked, s.magnitude, n, s.serial + 0.5 * s.magnitude + 1.0), true);
    EXPECT_EQ(estimate_below(s.blocked, s.magnitude, n, s.serial - 0.5 * s.magnitude - 1.0), false);
  }
  // Both outcomes occur: the grid reaches past the margin and into it.
  EXPECT_GT(settled, 0u);
  EXPECT_GT(open, 0u);
}

TEST(SumEstimate, LeavesOpenWhatItCannotBound) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double estimate, magnitude, bound;
  };
  const Case cases[] = {
      {kNaN, 1.0, 0.5},      // a NaN among the values
      {1.0, kNaN, 0.5},      // a NaN magnitude
      {1.0, 1.0, kNaN},      // a NaN bound
      {kInf, kInf, 1.0},     // an overflowing sum
      {1e301, 1e301, 1.0},   // a partial sum could overflow
      {1.0, 1.0, 1.0},       // exactly at the bound
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(estimate_below(c.estimate, c.magnitude, 10, c.bound).has_value())
        << c.estimate << " " << c.magnitude << " " << c.bound;
  }
  // One value: both orders give the value itself, but the rule stays the same.
  EXPECT_EQ(estimate_below(0.25, 0.25, 1, 1.0), true);
  EXPECT_EQ(estimate_below(2.0, 2.0, 1, 1.0), false);
}

// A sum in four interleaved accumulators (an order other than the row order), and the magnitudes'.
std::pair<double, double> other_order(const std::vector<double>& v) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  double magnitude = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    acc[i % 4] += v[i];
    magnitude += std::abs(v[i]);
  }
  return {(acc[3] + acc[1]) + (acc[2] + acc[0]), magnitude};
}

double row_order(const std::vector<double>& v) {
  double s = 0.0;
  for (const double x : v) s += x;
  return s;
}

// The rule on bounds a few units in the last place around the row-order sum, and between it and the
// estimate: it may leave them open but never settles one the other way.
void expect_never_wrong(const RowSumEstimate& e, std::size_t n, double serial, const std::string& what) {
  std::vector<double> bounds = {serial, 0.5 * (serial + e.value), e.value};
  for (int ulps = 1; ulps <= 64; ulps *= 2) {
    double up = serial;
    double down = serial;
    for (int k = 0; k < ulps; ++k) {
      up = std::nextafter(up, 1e300);
      down = std::nextafter(down, -1e300);
    }
    bounds.push_back(up);
    bounds.push_back(down);
  }
  for (const double bound : bounds) {
    const auto below = e.below(n, bound);
    if (below) {
      EXPECT_EQ(*below, serial < bound) << what << " bound " << bound;
    }
  }
}

// Values of every order of magnitude, some negative; the larger child's estimate is its parent's
// less its sibling's.
TEST(RowSumEstimate, DirectAndDerivedNeverSettleAgainstTheSumInRowOrder) {
  RandomStream rng = RandomStream::seeded(5);
  std::size_t settled = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 2 + rng.index_in(0, 4000);
    std::vector<double> parent(n);
    for (double& x : parent) {
      x = std::ldexp(rng.unit_double(), static_cast<int>(rng.index_in(0, 40)) - 20);
      if (trial % 2 == 0 && rng.coin()) x = -x;
    }
    // The larger child splits again: its own larger child's estimate is a difference of a difference.
    std::vector<double> small;
    std::vector<double> large;
    std::vector<double> small2;
    std::vector<double> large2;
    for (const double x : parent) {
      if (rng.unit_double() < 0.3) {
        small.push_back(x);
      } else {
        large.push_back(x);
        (rng.unit_double() < 0.4 ? small2 : large2).push_back(x);
      }
    }
    const auto [p_sum, p_abs] = other_order(parent);
    const auto [s_sum, s_abs] = other_order(small);
    const auto [s2_sum, s2_abs] = other_order(small2);
    const RowSumEstimate whole = RowSumEstimate::of_sums(p_sum, p_abs, parent.size());
    const RowSumEstimate part = RowSumEstimate::of_sums(s_sum, s_abs, small.size());
    const RowSumEstimate rest = RowSumEstimate::difference(whole, part);
    const RowSumEstimate part2 = RowSumEstimate::of_sums(s2_sum, s2_abs, small2.size());
    const RowSumEstimate rest2 = RowSumEstimate::difference(rest, part2);
    expect_never_wrong(whole, parent.size(), row_order(parent), "parent");
    expect_never_wrong(part, small.size(), row_order(small), "small");
    expect_never_wrong(rest, large.size(), row_order(large), "large");
    expect_never_wrong(rest2, large2.size(), row_order(large2), "large of large");
    for (const auto& [e, v] : {std::pair{whole, &parent}, std::pair{rest, &large}, std::pair{rest2, &large2}}) {
      const double serial = row_order(*v);
      const double far = std::abs(serial) + 1.0;
      settled += e.below(v->size(), serial + far).value_or(false) ? 1 : 0;
      EXPECT_EQ(e.below(v->size(), serial + far), true);
      EXPECT_EQ(e.below(v->size(), serial - far), false);
    }
  }
  EXPECT_GT(settled, 0u);
}

// The row-order sum of 1 followed by n - 1 values of u (half an ulp of 1) stays 1, while the sum
// with the small values first is 1 + (n - 1) u: a gap near the bound's own size. A bound between
// the two sums is below the row-order sum's side; a margin an eighth of the rule's (asserted
// reachable below) would settle it the other way. Likewise for the larger child of such a leaf
// (a tenth there), whose estimate is the parent's less its sibling's.
TEST(RowSumEstimate, GapsNearTheMarginAreLeftOpen) {
  constexpr double u = std::numeric_limits<double>::epsilon() / 2;
  for (const std::size_t n : {std::size_t{3}, std::size_t{65}, std::size_t{1025}, std::size_t{40001}}) {
    std::vector<double> v(n, u);
    v[0] = 1.0;
    const double serial = row_order(v);
    ASSERT_EQ(serial, 1.0);
    double small_first = 0.0;
    for (std::size_t i = 1; i < n; ++i) small_first += v[i];
    small_first += 1.0;
    const RowSumEstimate direct = RowSumEstimate::of_sums(small_first, small_first, n);
    const double gap = direct.value - serial;
    ASSERT_GT(gap, 0.0);
    const double margin = direct.error + (4.0 / 3.0) * static_cast<double>(n) * u * direct.magnitude;
    EXPECT_GT(gap, margin / 8) << n;
    const double between = serial + gap / 2;
    EXPECT_NE(direct.below(n, between), std::optional<bool>(false)) << n;
    EXPECT_NE(direct.below(n, serial), std::optional<bool>(false)) << n;

    // The parent holds these rows and, after them, as many rows of u again as its smaller child.
    std::vector<double> parent = v;
    const std::size_t m = n - 1;
    parent.insert(parent.end(), m, u);
    double p_small_first = 0.0;
    for (std::size_t i = 1; i < parent.size(); ++i) p_small_first += parent[i];
    p_small_first += 1.0;
    const RowSumEstimate whole = RowSumEstimate::of_sums(p_small_first, p_small_first, parent.size());
    const RowSumEstimate part = RowSumEstimate::of_sums(static_cast<double>(m) * u, static_cast<double>(m) * u, m);
    const RowSumEstimate rest = RowSumEstimate::difference(whole, part);
    const double rest_gap = rest.value - serial;
    const double rest_margin = rest.error + (4.0 / 3.0) * static_cast<double>(n) * u * rest.magnitude;
    EXPECT_GT(rest_gap, rest_margin / 10) << n;
    EXPECT_NE(rest.below(n, serial + rest_gap / 2), std::optional<bool>(false)) << n;
  }
}

TEST(RowSumEstimate, LeavesOpenWhatItCannotBound) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const RowSumEstimate one = RowSumEstimate::of_sums(1.0, 1.0, 10);
  EXPECT_FALSE(RowSumEstimate::of_sums(kNaN, 1.0, 10).below(10, 0.5).has_value());
  EXPECT_FALSE(RowSumEstimate::of_sums(1.0, kNaN, 10).below(10, 0.5).has_value());
  EXPECT_FALSE(one.below(10, kNaN).has_value());
  EXPECT_FALSE(RowSumEstimate::of_sums(kInf, kInf, 10).below(10, 1.0).has_value());
  EXPECT_FALSE(RowSumEstimate::of_sums(1e301, 1e301, 10).below(10, 1.0).has_value());
  EXPECT_FALSE(one.below(10, 1.0).has_value());
  EXPECT_FALSE(RowSumEstimate::difference(RowSumEstimate::of_sums(kNaN, 1.0, 10), one).below(5, 0.5).has_value());
  // Tiny values against a tiny bound: products that round in the subnormal range stay covered.
  const RowSumEstimate tiny = RowSumEstimate::of_sums(1e-310, 1e-310, 4);
  EXPECT_FALSE(tiny.below(4, 1e-310).has_value());
  EXPECT_EQ(tiny.below(4, 1.0), true);
}

}  // namespace
}  // namespace torvo
