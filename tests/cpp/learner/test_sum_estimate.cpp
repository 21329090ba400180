// The estimate rule must never settle a comparison the other way than the sum in row order: sums
// in another order are tested against bounds a few units in the last place around the serial sum,
// where a margin too small would show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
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

}  // namespace
}  // namespace torvo
