/*
 * Runs grid search. check_grid_size multiplies the value counts of every grid name, refuses a
 * product that overflows 64 bits, and checks that many held trials against the storage limit. Only
 * after that does cartesian_product build every configuration, and score_batch scores them all
 * before the best is selected in the measure's direction.
 */
#include "tuning/grid_search.hpp"

#include <cstdint>
#include <new>
#include <string>

#include "learner/setting_limits.hpp"

namespace torvo {

namespace {

// Every combination is built before the first trial and held until the search ends.
Status check_grid_size(const ParamGrid& grid) {
  // Starting at 1 makes an empty grid count as one combination; a name with no values makes the
  // count 0.
  std::uint64_t count = 1;
  for (const auto& [name, values] : grid) {
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(values.size()), &count))
      return too_large("param_space, a grid of more than 18446744073709551615 combinations,");
  }
  return check_storage("param_space, a grid of " + std::to_string(count) + " combinations,", count,
                       least_trial_bytes(grid.size()));
}

template <class Task>
Result<TuneResult> run_grid(const GridSearch& search, const Task& task, const Resample& resample,
                            const Measure& measure) {
  TORVO_TRY(check_grid_size(search.grid));
  std::vector<Configuration> configs;
  try {
    configs = cartesian_product(search.grid);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("out of memory building the combinations of the param_space grid");
  }
  TORVO_TRY_ASSIGN(auto trials, score_batch(search.factory, std::move(configs), task, resample, measure));
  return std::move(trials).select_best(std::string(measure.id()), measure.maximize());
}

}  // namespace

Result<TuneResult> GridSearch::tune_classif(const ClassificationTask& task, const Resample& resample,
                                            const Measure& measure) const {
  return run_grid(*this, task, resample, measure);
}

Result<TuneResult> GridSearch::tune_regress(const RegressionTask& task, const Resample& resample,
                                            const Measure& measure) const {
  return run_grid(*this, task, resample, measure);
}

}  // namespace torvo
