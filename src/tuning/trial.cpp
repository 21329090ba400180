#include "tuning/trial.hpp"

#include <limits>

#include "platform/parallel.hpp"
#include "tuning/benchmark.hpp"

namespace torvo {

namespace {

Result<BenchmarkResult> resample_task(const Learner& learner, const ClassificationTask& task,
                                      const Resample& resample, const Measure& measure) {
  return resample_classif(learner, task, resample, measure);
}
Result<BenchmarkResult> resample_task(const Learner& learner, const RegressionTask& task, const Resample& resample,
                                      const Measure& measure) {
  return resample_regress(learner, task, resample, measure);
}

template <class Task>
Result<TrialScore> score_one_trial(const ConfiguredLearnerFn& factory, const Configuration& config, const Task& task,
                                   const Resample& resample, const Measure& measure) {
  TORVO_TRY_ASSIGN(LearnerPtr learner, factory(config));
  Result<BenchmarkResult> result = resample_task(*learner, task, resample, measure);
  // A learner that refuses because its trained numbers would not be finite could only have
  // predicted NaN: the trial scores NaN and loses to every number. Any other failure stops the search.
  if (!result.ok() && result.error().is_non_finite_fit())
    return TrialScore{std::numeric_limits<double>::quiet_NaN(), std::move(result).error()};
  TORVO_TRY_ASSIGN(BenchmarkResult scored, std::move(result));
  return TrialScore{scored.mean_scores()[0], std::nullopt};
}

template <class Task>
Result<double> score_one(const ConfiguredLearnerFn& factory, const Configuration& config, const Task& task,
                         const Resample& resample, const Measure& measure) {
  TORVO_TRY_ASSIGN(TrialScore trial, score_one_trial(factory, config, task, resample, measure));
  return trial.score;
}

template <class Task>
Result<std::vector<TrialResult>> score_all(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                           const Task& task, const Resample& resample, const Measure& measure) {
  // Trials are coarse (one training per fold): one configuration per pool task.
  return parallel_map(configs.size(), [&](std::size_t i) -> Result<TrialResult> {
    TORVO_TRY_ASSIGN(double score, score_one(factory, configs[i], task, resample, measure));
    return TrialResult{std::move(configs[i]), score};
  });
}

}  // namespace

Result<double> score_configuration(const ConfiguredLearnerFn& factory, const Configuration& config,
                                   const ClassificationTask& task, const Resample& resample, const Measure& measure) {
  return score_one(factory, config, task, resample, measure);
}
Result<double> score_configuration(const ConfiguredLearnerFn& factory, const Configuration& config,
                                   const RegressionTask& task, const Resample& resample, const Measure& measure) {
  return score_one(factory, config, task, resample, measure);
}

Result<TrialScore> score_trial(const ConfiguredLearnerFn& factory, const Configuration& config,
                               const ClassificationTask& task, const Resample& resample, const Measure& measure) {
  return score_one_trial(factory, config, task, resample, measure);
}
Result<TrialScore> score_trial(const ConfiguredLearnerFn& factory, const Configuration& config,
                               const RegressionTask& task, const Resample& resample, const Measure& measure) {
  return score_one_trial(factory, config, task, resample, measure);
}

Result<std::vector<TrialResult>> score_batch(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                             const ClassificationTask& task, const Resample& resample,
                                             const Measure& measure) {
  return score_all(factory, std::move(configs), task, resample, measure);
}
Result<std::vector<TrialResult>> score_batch(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                             const RegressionTask& task, const Resample& resample,
                                             const Measure& measure) {
  return score_all(factory, std::move(configs), task, resample, measure);
}

}  // namespace torvo
