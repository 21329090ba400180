/*
 * Scores configurations. Each trial builds a learner through the factory, resamples it on the task
 * with one measure and keeps index 0 of its mean scores. A refusal over non-finite trained numbers
 * becomes a NaN score that carries the refusal; any other failure is returned as an error.
 * Single-configuration scoring and the parallel batch both go through score_one_trial.
 * ScoredTrials keeps results and refusals the same length, so a position in one matches the same
 * position in the other, which select_best relies on.
 */
#include "tuning/trial.hpp"

#include <limits>

#include "platform/parallel.hpp"
#include "tuning/benchmark.hpp"

namespace torvo {

namespace {

// These overloads let the templates below reach the matching resampler from the task type at
// compile time.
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
  // A factory failure, such as a bad parameter value, stops the trial with that error and never
  // becomes a NaN score.
  TORVO_TRY_ASSIGN(LearnerPtr learner, factory(config));
  Result<BenchmarkResult> result = resample_task(*learner, task, resample, measure);
  // A learner that refuses because its trained numbers would not be finite could only have
  // predicted NaN: the trial scores NaN and loses to every number. Any other failure stops the search.
  if (!result.ok() && result.error().is_non_finite_fit())
    return TrialScore{std::numeric_limits<double>::quiet_NaN(), std::move(result).error()};
  TORVO_TRY_ASSIGN(BenchmarkResult scored, std::move(result));
  // The trial's score is the mean at index 0 of the resampled result.
  return TrialScore{scored.mean_scores()[0], std::nullopt};
}

template <class Task>
Result<double> score_one(const ConfiguredLearnerFn& factory, const Configuration& config, const Task& task,
                         const Resample& resample, const Measure& measure) {
  TORVO_TRY_ASSIGN(TrialScore trial, score_one_trial(factory, config, task, resample, measure));
  // Only the score is kept; a refusal is dropped, so callers see just the NaN.
  return trial.score;
}

template <class Task>
Result<ScoredTrials> score_all(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                               const Task& task, const Resample& resample, const Measure& measure) {
  struct Scored {
    TrialResult result;
    std::optional<TorvoError> refusal;
  };
  // configs is captured by reference, and each call moves out only its own configs[i]. Calls never
  // share an entry, so after the batch configs holds only moved-from entries.
  const auto one = [&](std::size_t i) -> Result<Scored> {
    TORVO_TRY_ASSIGN(TrialScore trial, score_one_trial(factory, configs[i], task, resample, measure));
    return Scored{TrialResult{std::move(configs[i]), trial.score}, std::move(trial.refusal)};
  };
  // Trials are coarse (one training per fold): one configuration per pool task.
  TORVO_TRY_ASSIGN(auto scored, parallel_map(configs.size(), one));
  ScoredTrials out;
  out.results.reserve(scored.size());
  out.refusals.reserve(scored.size());
  // add pushes to both vectors together, keeping one refusal slot per result.
  for (Scored& s : scored) out.add(std::move(s.result), std::move(s.refusal));
  return out;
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

void ScoredTrials::add(TrialResult result, std::optional<TorvoError> refusal) {
  results.push_back(std::move(result));
  refusals.push_back(std::move(refusal));
}

// Both vectors are extended by the same count, so their positions stay aligned.
void ScoredTrials::append(const ScoredTrials& more) {
  results.insert(results.end(), more.results.begin(), more.results.end());
  refusals.insert(refusals.end(), more.refusals.begin(), more.refusals.end());
}

Result<TuneResult> ScoredTrials::select_best(std::string measure, bool maximize) && {
  if (!results.empty()) {
    // Uses the same winner rule that TuneResult::select_best applies, so the checked refusal
    // belongs to the pair that would be selected.
    const std::size_t best = TuneResult::best_index(results, maximize);
    // The refusal is returned instead of a result whose best configuration cannot be trained.
    if (refusals[best]) return std::move(*refusals[best]);
  }
  // Empty results fall through to TuneResult::select_best, which reports that there were no
  // candidates.
  return TuneResult::select_best(std::move(results), std::move(measure), maximize);
}

Result<ScoredTrials> score_batch(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                 const ClassificationTask& task, const Resample& resample, const Measure& measure) {
  return score_all(factory, std::move(configs), task, resample, measure);
}
Result<ScoredTrials> score_batch(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                 const RegressionTask& task, const Resample& resample, const Measure& measure) {
  return score_all(factory, std::move(configs), task, resample, measure);
}

}  // namespace torvo
