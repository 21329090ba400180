// The train-and-score loop: train a fresh model per split, predict the test rows, score them.
#pragma once

#include <string>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "measure/measure.hpp"
#include "resample/resample.hpp"
#include "task/task.hpp"

namespace torvo {

struct BenchmarkResult {
  std::string learner_id;
  std::vector<std::string> measure_ids;
  // One row per split, in split order; one score per measure, in measure_ids order.
  std::vector<std::vector<double>> fold_scores;

  // Per measure, the mean over folds (NaN with no folds).
  std::vector<double> mean_scores() const;
};

Result<BenchmarkResult> resample_classif(const Learner& learner, const ClassificationTask& task,
                                         const Resample& resampling, const Measure& measure);
Result<BenchmarkResult> resample_regress(const Learner& learner, const RegressionTask& task,
                                         const Resample& resampling, const Measure& measure);

}  // namespace torvo
