/*
 * Computes the plain mean of the scores and a percentile interval around it. n_bootstrap resamples
 * of size m are drawn with replacement from one stream seeded once, their means are sorted, and
 * two of the sorted means are picked as the bounds.
 */
#include "stats/bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/random_stream.hpp"
#include "platform/saturating.hpp"

namespace torvo::stats {

Result<BootstrapInterval> bootstrap_ci(std::span<const double> scores, double confidence, std::uint64_t n_bootstrap,
                                       std::uint64_t seed) {
  if (scores.empty()) return TorvoError::empty_dataset();
  if (n_bootstrap == 0) return TorvoError::invalid_parameter("n_bootstrap must be > 0");
  const std::size_t m = scores.size();
  const double md = static_cast<double>(m);
  double total = 0.0;
  for (const double s : scores) total += s;

  RandomStream stream = RandomStream::seeded(seed);
  std::vector<double> means(static_cast<std::size_t>(n_bootstrap));
  for (double& mean : means) {
    double sum = 0.0;
    for (std::size_t k = 0; k < m; ++k) sum += scores[static_cast<std::size_t>(stream.index_in(0, m))];
    mean = sum / md;
  }
  // NaN means (from NaN scores) go last, which keeps the order a strict weak one.
  std::stable_sort(means.begin(), means.end(), [](double l, double r) {
    return l < r || (!std::isnan(l) && std::isnan(r));
  });

  const double h = (1.0 - confidence) * 0.5;
  const double n = static_cast<double>(n_bootstrap);
  const std::uint64_t last = n_bootstrap - 1;
  // Example: confidence 0.95 with 1000 resamples gives h = 0.025, so lower = 25 and upper = 975.
  // The min with last keeps an index inside means when confidence is negative and h * n exceeds
  // the count.
  const std::uint64_t lower = std::min(last, saturating_u64(h * n));
  const std::uint64_t upper = std::min(last, saturating_u64((1.0 - h) * n));
  return BootstrapInterval{total / md, means[lower], means[upper]};
}

}  // namespace torvo::stats
