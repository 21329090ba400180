// The doubly-robust learner: out-of-fold outcome models per arm (mu0, mu1) and propensity (e), e
// clipped away from 0 and 1; every unit's augmented inverse-propensity-weighted pseudo-outcome is
// the target of one effect model fitted on all units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "causal/meta_learners/meta_learner_result.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

struct DrLearner {
  LearnerFactory control;
  LearnerFactory treated;
  LearnerFactory propensity;
  LearnerFactory effect;
  std::size_t cv_folds = 5;
  std::uint64_t cv_seed = 42;
  double propensity_clip = 1e-3;

  Result<MetaLearnerResult> estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                     std::span<const double> outcome) const;
};

}  // namespace torvo
