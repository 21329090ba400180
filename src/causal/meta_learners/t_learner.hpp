// The T-learner: one outcome model per arm; each unit's effect is the treated model's prediction
// minus the control model's, whatever the unit's own arm.
#pragma once

#include <cstdint>
#include <span>

#include "causal/meta_learners/meta_learner_result.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

struct TLearner {
  LearnerFactory control;
  LearnerFactory treated;

  Result<MetaLearnerResult> estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                     std::span<const double> y) const;
};

}  // namespace torvo
