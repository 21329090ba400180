// The R-learner: out-of-fold outcome (m) and propensity (e) models; each unit's outcome residual over
// its treatment residual is its pseudo-outcome, and one effect model is fitted to those with the
// squared treatment residuals as weights (or, for an effect learner without weights, as row copies).
// Units whose treatment residual is below the clip take no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "causal/meta_learners/meta_learner_result.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

struct RLearner {
  LearnerFactory outcome;
  LearnerFactory propensity;
  LearnerFactory effect;
  std::size_t cv_folds = 5;
  std::uint64_t cv_seed = 42;
  double residual_clip = 0.05;

  Result<MetaLearnerResult> estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                     std::span<const double> outcome) const;
};

// Weights as row copies: position p repeated round(weights[p] / mean * 3) times (halves away from
// zero), at least 1 and at most 20, in ascending order; a weight equal to the mean gives 3 copies
// and a NaN quotient none.
std::vector<std::size_t> replicate_by_weight(std::span<const double> weights);

}  // namespace torvo
