#include "tuning/grid_search.hpp"

namespace torvo {

namespace {

template <class Task>
Result<TuneResult> run_grid(const GridSearch& search, const Task& task, const Resample& resample,
                            const Measure& measure) {
  TORVO_TRY_ASSIGN(auto results, score_batch(search.factory, cartesian_product(search.grid), task, resample, measure));
  return TuneResult::select_best(std::move(results), std::string(measure.id()), measure.maximize());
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
