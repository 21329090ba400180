#include <gtest/gtest.h>

#include <cmath>

#include "stats/ln_gamma.hpp"

namespace torvo::stats {
namespace {

TEST(LnGamma, MatchesKnownValues) {
  struct Case {
    double x;
    double expected;
  };
  const Case cases[] = {
      {1.0, 0.0},
      {2.0, 0.0},
      {5.0, std::log(24.0)},
      {0.5, 0.5 * std::log(3.141592653589793)},
      {0.25, std::log(3.6256099082219083)},  // through the reflection formula
      {101.0, std::lgamma(101.0)},
      {1e-3, std::lgamma(1e-3)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ln_gamma(c.x), c.expected, 1e-12 * std::max(1.0, std::abs(c.expected))) << "x = " << c.x;
  }
}

TEST(LnGamma, PolesAndNegativeGammaAreNotFinite) {
  EXPECT_FALSE(std::isfinite(ln_gamma(0.0)));
  // Gamma is negative on (-1, 0): the logarithm of the reflected value is not a number.
  EXPECT_TRUE(std::isnan(ln_gamma(-0.5)));
}

}  // namespace
}  // namespace torvo::stats
