/*
 * Runs two-sided paired tests on samples a and b and flags p below 0.05 through make_result. The
 * sign test sums binomial terms in log space. The Wilcoxon test ranks the nonzero differences with
 * rank_pairs. It then counts signed rank sums exactly for up to kExactLimit pairs, or uses the
 * tie-corrected normal approximation beyond that.
 */
#include "stats/paired_tests.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "stats/ln_gamma.hpp"

namespace torvo::stats {

namespace {

constexpr double kTieTolerance = 1e-15;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kSignificance = 0.05;
constexpr std::size_t kExactLimit = 100;

TestResult make_result(const char* name, double statistic, double p_value) {
  return {name, statistic, p_value, p_value < kSignificance};
}

// Upper tail of the standard normal (Abramowitz and Stegun 26.2.17).
double normal_upper_tail(double z) {
  const double u = 1.0 / (1.0 + 0.2316419 * std::abs(z));
  const double phi = std::exp(-z * z / 2.0) * 0.3989422804014327;
  return phi * u *
         (0.31938153 + u * (-0.356563782 + u * (1.781477937 + u * (-1.821255978 + u * 1.330274429))));
}

// Output of rank_pairs: the rank sums of positive and negative differences, the per-pair ranks,
// and the tie-group sizes that the two p-value paths consume.
struct RankedPairs {
  double w_plus = 0.0;
  double w_minus = 0.0;
  std::vector<double> ranks;        // in ascending |d| order
  std::vector<std::size_t> groups;  // size of each group of tied |d|
};

// Ranks of |d| (ties share the mean of their positions); pairs are (|d|, d), sorted stably by |d|.
RankedPairs rank_pairs(std::vector<std::pair<double, double>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  RankedPairs out;
  const std::size_t n = pairs.size();
  out.ranks.resize(n);
  for (std::size_t f = 0; f < n;) {
    std::size_t k = f + 1;
    // Compared with the group's first pair, not chained; infinities form groups of their own.
    while (k < n && pairs[k].first - pairs[f].first < kTieTolerance) ++k;
    // Positions f..k-1 hold ranks f+1..k, whose mean is (f+1+k)/2. For example, f = 2 and k = 5
    // give ranks 3, 4, 5 and a shared rank of 4.
    const double rank = static_cast<double>(f + 1 + k) / 2.0;
    for (std::size_t i = f; i < k; ++i) {
      out.ranks[i] = rank;
      if (pairs[i].second > 0.0) out.w_plus += rank;
      else if (pairs[i].second < 0.0) out.w_minus += rank;
    }
    out.groups.push_back(k - f);
    f = k;
  }
  return out;
}

double wilcoxon_normal_p(std::size_t n_pairs, const RankedPairs& ranked) {
  const double n = static_cast<double>(n_pairs);
  double ties = 0.0;
  for (const std::size_t size : ranked.groups) {
    const double t = static_cast<double>(size);
    ties += t * t * t - t;
  }
  const double mean = n * (n + 1.0) / 4.0;
  // Tie correction: each group of t equal |d| lowers the variance by (t³ − t)/48, and the max
  // keeps var from going below zero.
  const double var = std::max(n * (n + 1.0) * (2.0 * n + 1.0) / 24.0 - ties / 48.0, 0.0);
  const double z = var == 0.0 ? 0.0 : std::max(std::abs(ranked.w_plus - mean) - 0.5, 0.0) / std::sqrt(var);
  if (z > 8.0) return 0.0;
  const double q = normal_upper_tail(z);
  // The tail polynomial is accurate to about 1e-9 only, so at z = 0 it gives slightly more than
  // one half; a probability above 1 is clipped.
  const double p = z > 0.0 ? 2.0 * q : 2.0 * (1.0 - q);
  return std::min(p, 1.0);
}

double wilcoxon_exact_p(const RankedPairs& ranked) {
  const std::size_t n = ranked.ranks.size();
  // Doubled ranks are whole numbers even with ties (means of two positions).
  std::vector<std::size_t> doubled(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    doubled[i] = static_cast<std::size_t>(std::round(2.0 * ranked.ranks[i]));
    total += doubled[i];
  }
  // counts[s] will hold how many of the 2^n sign assignments give a doubled W+ equal to s.
  std::vector<double> counts(total + 1, 0.0);
  counts[0] = 1.0;
  std::size_t reach = 0;  // highest sum attainable so far
  for (const std::size_t r : doubled) {
    reach += r;
    // Sums are visited downward so each rank is added at most once per assignment. r is at least 2
    // (smallest rank 1, doubled), so s never wraps below zero.
    for (std::size_t s = reach; s >= r; --s) counts[s] += counts[s - r];
  }
  const double observed = std::round(2.0 * ranked.w_plus);
  double lower = 0.0, upper = 0.0;
  for (std::size_t s = 0; s <= total; ++s) {
    const double sum = static_cast<double>(s);
    if (sum <= observed) lower += counts[s];
    if (sum >= observed) upper += counts[s];
  }
  // The smaller of the two tails, each including the observed sum, is doubled and divided by 2^n.
  // That power of two is exact in a double for n up to 100.
  const double tail = upper < lower ? upper : lower;
  return std::min(2.0 * tail / std::ldexp(1.0, static_cast<int>(n)), 1.0);
}

}  // namespace

Result<TestResult> sign_test(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return TorvoError::dimension_mismatch(a.size(), b.size());
  std::size_t pos = 0, neg = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A NaN on either side fails both comparisons, so such a pair counts as a tie.
    if (a[i] > b[i] + kTieTolerance) ++pos;
    else if (b[i] > a[i] + kTieTolerance) ++neg;
  }
  const std::size_t n = pos + neg;
  if (n == 0) return make_result("Sign test", 0.0, 1.0);
  const std::size_t k = std::min(pos, neg);
  const double nd = static_cast<double>(n);
  std::vector<double> log_terms(k + 1);
  double highest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i <= k; ++i) {
    const double id = static_cast<double>(i);
    // Log of the binomial probability C(n, i)/2^n for i successes.
    log_terms[i] = ln_gamma(nd + 1.0) - ln_gamma(id + 1.0) - ln_gamma(nd - id + 1.0) - id * kLn2 - (nd - id) * kLn2;
    if (!std::isnan(log_terms[i]) && log_terms[i] > highest) highest = log_terms[i];
  }
  double p_value = 0.0;
  if (std::isfinite(highest)) {
    // Log-sum-exp: shifting by the largest term keeps the exponentials from underflowing when n is
    // large.
    double sum = 0.0;
    for (const double l : log_terms) sum += std::exp(l - highest);
    const double lower_tail = std::exp(std::log(sum) + highest);
    // Doubling gives the two-sided value, and both mins cap it at 1; for example, pos = neg makes
    // the lower tail exceed one half.
    p_value = std::min(2.0 * std::min(lower_tail, 1.0), 1.0);
  }
  return make_result("Sign test", static_cast<double>(k), p_value);
}

Result<TestResult> wilcoxon_signed_rank(std::span<const double> a, std::span<const double> b) {
  if (a.size() != b.size()) return TorvoError::dimension_mismatch(a.size(), b.size());
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    // NaN differences fail this test and are dropped; infinite ones are kept.
    if (std::abs(d) > kTieTolerance) pairs.emplace_back(std::abs(d), d);
  }
  const std::size_t n = pairs.size();
  if (n == 0) return make_result("Wilcoxon signed-rank", 0.0, 1.0);
  const RankedPairs ranked = rank_pairs(pairs);
  const double smaller = ranked.w_minus < ranked.w_plus ? ranked.w_minus : ranked.w_plus;
  const double statistic = std::isnan(smaller) ? ranked.w_plus : smaller;
  const double p_value = n > kExactLimit ? wilcoxon_normal_p(n, ranked) : wilcoxon_exact_p(ranked);
  return make_result("Wilcoxon signed-rank", statistic, p_value);
}

}  // namespace torvo::stats
