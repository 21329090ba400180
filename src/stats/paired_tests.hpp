// Tests of whether two paired samples differ: the sign test and the Wilcoxon signed-rank test.
#pragma once

#include <span>
#include <string>

#include "error.hpp"

namespace torvo::stats {

struct TestResult {
  std::string test;  // "Sign test" or "Wilcoxon signed-rank"
  double statistic = 0.0;
  double p_value = 1.0;  // two-sided
  bool significant = false;  // p_value < 0.05
};

// Pairs within 1e-15 of each other (and pairs holding NaN) are ties and are ignored. The statistic
// is the smaller of the positive and negative counts; the p-value is the exact binomial one.
Result<TestResult> sign_test(std::span<const double> a, std::span<const double> b);

// Differences within 1e-15 of zero (and NaN) are dropped. The statistic is min(W+, W-); the p-value
// is exact up to 100 pairs and from the normal approximation with continuity correction above.
Result<TestResult> wilcoxon_signed_rank(std::span<const double> a, std::span<const double> b);

}  // namespace torvo::stats
