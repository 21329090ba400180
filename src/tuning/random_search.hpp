// Random search: n_iter configurations drawn from the space by one seeded stream, all drawn before
// any is scored (so they depend only on space, n_iter and seed), then scored as one parallel batch.
#pragma once

#include <cstdint>

#include "tuning/trial.hpp"

namespace torvo {

struct RandomSearch {
  ConfiguredLearnerFn factory;
  SearchSpace space;
  std::uint64_t n_iter = 0;
  std::uint64_t seed = 42;

  // The configurations a run scores, in order; the space's error when it is invalid.
  Result<std::vector<Configuration>> draw_configurations() const;
  Result<TuneResult> tune_classif(const ClassificationTask& task, const Resample& resample,
                                  const Measure& measure) const;
  Result<TuneResult> tune_regress(const RegressionTask& task, const Resample& resample, const Measure& measure) const;
};

}  // namespace torvo
