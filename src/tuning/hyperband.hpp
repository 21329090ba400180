// Hyperband: brackets of successive halving where the resource that grows for the survivors is the
// number of cross-validation folds. Each rung scores its configurations as one parallel batch; the
// best trial is chosen over every rung of every bracket.
#pragma once

#include <cstdint>
#include <vector>

#include "tuning/trial.hpp"

namespace torvo {

struct Hyperband {
  ConfiguredLearnerFn factory;
  SearchSpace space;
  std::uint64_t max_resource = 0;  // R: the largest number of folds
  std::uint64_t eta = 3;           // the reduction factor, at least 2
  std::uint64_t seed = 42;

  // The configuration count and fold count of every rung, bracket by bracket, in run order.
  struct Rung {
    std::uint64_t configurations;
    std::uint64_t folds;
  };
  // Only meaningful for eta >= 2. The configuration counts are those of a bracket's first rung and
  // then the kept counts; they do not depend on the draws.
  std::vector<Rung> schedule() const;

  Result<TuneResult> tune_classif(const ClassificationTask& task, const Measure& measure) const;
  Result<TuneResult> tune_regress(const RegressionTask& task, const Measure& measure) const;
};

// Stable ranking of trial positions by score, best first in the measure's direction, NaN after
// every number.
std::vector<std::size_t> rank_scores(const std::vector<double>& scores, bool maximize);

}  // namespace torvo
