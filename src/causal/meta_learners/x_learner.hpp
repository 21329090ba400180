// The X-learner: outcome models per arm impute each unit's effect from its own outcome and the other
// arm's model; an effect model per arm is fitted to those, and a propensity model weighs the two
// effect models' predictions into each unit's effect.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "causal/meta_learners/meta_learner_result.hpp"
#include "error.hpp"
#include "learner/learner.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

struct XLearner {
  LearnerFactory control;
  LearnerFactory treated;
  LearnerFactory tau_control;
  LearnerFactory tau_treated;
  LearnerFactory propensity;
  double propensity_clip = 1e-3;

  Result<MetaLearnerResult> estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                     std::span<const double> outcome) const;
};

// The predicted values of a regression prediction; InvalidParameter for any other.
Result<std::vector<double>> extract_regression(Prediction prediction);

}  // namespace torvo
