/*
 * Implements random search in two phases. draw_configurations validates the space, checks n_iter
 * against the storage the held draws need, and draws every configuration from one stream seeded by
 * `seed`. run_random then scores them as a single batch and picks the best. Both task kinds share
 * this path.
 */
#include "tuning/random_search.hpp"

#include <new>
#include <string>

#include "learner/setting_limits.hpp"

namespace torvo {

namespace {

template <class Task>
Result<TuneResult> run_random(const RandomSearch& search, const Task& task, const Resample& resample,
                              const Measure& measure) {
  // An invalid space or a refused n_iter is returned here, before any learner is built.
  TORVO_TRY_ASSIGN(auto configs, search.draw_configurations());
  TORVO_TRY_ASSIGN(auto trials, score_batch(search.factory, std::move(configs), task, resample, measure));
  // ScoredTrials::select_best can only be called on an rvalue, hence the std::move; it reports the
  // winner's refusal when the winner was refused.
  return std::move(trials).select_best(std::string(measure.id()), measure.maximize());
}

}  // namespace

Result<std::vector<Configuration>> RandomSearch::draw_configurations() const {
  TORVO_TRY(validate_param_space(space));
  // Every draw is held until the search ends.
  TORVO_TRY(check_setting_storage("n_iter", n_iter, n_iter, least_trial_bytes(space.size())));
  // A new stream is seeded on every call, so repeated calls return identical configurations.
  RandomStream stream = RandomStream::seeded(seed);
  std::vector<Configuration> configs;
  // Grown one draw at a time: the trials that follow cost far more than the draws.
  try {
    // With n_iter of 0 the loop never runs; the empty list is refused later, when select_best
    // finds no candidates.
    for (std::uint64_t i = 0; i < n_iter; ++i) configs.push_back(sample_param_space(space, stream));
  } catch (const std::bad_alloc&) {
    // Running out of memory is thrown as OutOfMemory rather than returned as a Result error.
    throw OutOfMemory("out of memory drawing the n_iter=" + std::to_string(n_iter) + " configurations");
  }
  return configs;
}

Result<TuneResult> RandomSearch::tune_classif(const ClassificationTask& task, const Resample& resample,
                                              const Measure& measure) const {
  return run_random(*this, task, resample, measure);
}

Result<TuneResult> RandomSearch::tune_regress(const RegressionTask& task, const Resample& resample,
                                              const Measure& measure) const {
  return run_random(*this, task, resample, measure);
}

}  // namespace torvo
