// The trial every search strategy shares: a fresh learner built from one configuration, resampled
// with one measure, scored by its mean fold score; and the batch that scores many in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "measure/measure.hpp"
#include "resample/resample.hpp"
#include "task/task.hpp"
#include "tuning/param_space.hpp"
#include "registry/registry.hpp"

namespace torvo {

// Builds a new learner from one configuration, or says why it cannot. Called from several pool
// threads at once, so its target keeps no mutable state.
using ConfiguredLearnerFn = std::function<Result<LearnerPtr>(const Configuration&)>;
// The shared handle the tuner and every strategy of one run hold.
using ConfiguredLearnerFactory = std::shared_ptr<const ConfiguredLearnerFn>;

// The least memory one trial over `n_names` parameters takes while the search holds it: its result
// slot and its configuration's entries.
inline std::uint64_t least_trial_bytes(std::size_t n_names) {
  return sizeof(Result<TrialResult>) + n_names * sizeof(Configuration::value_type);
}

// The mean resampled score of the learner the factory builds from `config`: NaN without splits, and
// NaN when the learner refuses to train because its trained numbers would not be finite.
Result<double> score_configuration(const ConfiguredLearnerFn& factory, const Configuration& config,
                                   const ClassificationTask& task, const Resample& resample, const Measure& measure);
Result<double> score_configuration(const ConfiguredLearnerFn& factory, const Configuration& config,
                                   const RegressionTask& task, const Resample& resample, const Measure& measure);

// One trial's score and, when the learner refused to train because its trained numbers would not
// be finite, that refusal (the score is then NaN).
struct TrialScore {
  double score = 0.0;
  std::optional<TorvoError> refusal;
};
Result<TrialScore> score_trial(const ConfiguredLearnerFn& factory, const Configuration& config,
                               const ClassificationTask& task, const Resample& resample, const Measure& measure);
Result<TrialScore> score_trial(const ConfiguredLearnerFn& factory, const Configuration& config,
                               const RegressionTask& task, const Resample& resample, const Measure& measure);

// Trials in the order scored, each with its refusal when its learner refused to train because its
// trained numbers would not be finite (its score is then NaN).
struct ScoredTrials {
  std::vector<TrialResult> results;
  std::vector<std::optional<TorvoError>> refusals;  // one per result

  void add(TrialResult result, std::optional<TorvoError> refusal);
  void append(const ScoredTrials& more);
  // TuneResult::select_best of the results, or the winner's refusal when the winner was refused: a
  // number always beats NaN, so every trial then scored NaN and no configuration can be trained.
  Result<TuneResult> select_best(std::string measure, bool maximize) &&;
};

// One trial per configuration on the shared pool; the trials in configuration order, or the error
// of the lowest-index failing trial (trials after a failure are skipped). Each configuration moves
// into its result.
Result<ScoredTrials> score_batch(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                 const ClassificationTask& task, const Resample& resample, const Measure& measure);
Result<ScoredTrials> score_batch(const ConfiguredLearnerFn& factory, std::vector<Configuration> configs,
                                 const RegressionTask& task, const Resample& resample, const Measure& measure);

}  // namespace torvo
