// The S-learner: one outcome model on the features with the treatment appended as the last column;
// each unit's effect is its prediction with the column set to 1 minus that with it set to 0.
#pragma once

#include <cstdint>
#include <span>

#include "causal/meta_learners/meta_learner_result.hpp"
#include "error.hpp"
#include "platform/matrix.hpp"
#include "registry/registry.hpp"

namespace torvo {

struct SLearner {
  LearnerFactory base;

  Result<MetaLearnerResult> estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                     std::span<const double> y) const;
};

}  // namespace torvo
