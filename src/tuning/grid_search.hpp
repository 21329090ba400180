// Grid search: every combination of the listed values, scored as one parallel batch.
#pragma once

#include "tuning/trial.hpp"

namespace torvo {

struct GridSearch {
  ConfiguredLearnerFn factory;
  ParamGrid grid;

  // The grid is not validated: a name without values leaves nothing to score.
  Result<TuneResult> tune_classif(const ClassificationTask& task, const Resample& resample,
                                  const Measure& measure) const;
  Result<TuneResult> tune_regress(const RegressionTask& task, const Resample& resample, const Measure& measure) const;
};

}  // namespace torvo
