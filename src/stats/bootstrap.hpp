// Percentile bootstrap confidence interval for the mean of a list of scores.
#pragma once

#include <cstdint>
#include <span>

#include "error.hpp"

namespace torvo::stats {

struct BootstrapInterval {
  double mean = 0.0;
  double lower = 0.0;
  double upper = 0.0;
};

// `n_bootstrap` resample means drawn from one stream seeded with `seed`; the bounds are the sorted
// means at trunc(h * n) and trunc((1 - h) * n), h = (1 - confidence) / 2. `confidence` is not checked.
Result<BootstrapInterval> bootstrap_ci(std::span<const double> scores, double confidence, std::uint64_t n_bootstrap,
                                       std::uint64_t seed);

}  // namespace torvo::stats
