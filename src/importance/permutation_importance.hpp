// Permutation importance: how much a fitted model's score drops when one column's values are
// shuffled. The model is never refitted; it only predicts shuffled copies of the task's matrix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "learner/learner.hpp"
#include "measure/measure.hpp"
#include "task/task.hpp"

namespace torvo {

struct FeatureImportance {
  std::string feature;
  double importance = 0.0;  // mean loss of score over the repeats (positive: shuffling hurts)
  double std_dev = 0.0;     // population standard deviation of the per-repeat losses
};

// Column j, repeat r is shuffled by a stream seeded seed + j * n_repeats + r (mod 2^64). The records
// come sorted by importance, largest first, stably; a NaN importance compares equal to any other.
Result<std::vector<FeatureImportance>> permutation_importance_classif(const TrainedModel& model,
                                                                      const ClassificationTask& task,
                                                                      const Measure& measure,
                                                                      std::uint64_t n_repeats, std::uint64_t seed);
Result<std::vector<FeatureImportance>> permutation_importance_regress(const TrainedModel& model,
                                                                      const RegressionTask& task,
                                                                      const Measure& measure,
                                                                      std::uint64_t n_repeats, std::uint64_t seed);

}  // namespace torvo
