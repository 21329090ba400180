/*
 * Fits an AutoTuner. run_tuner picks the search strategy from the tuner's spec and runs it on the
 * task. fit_task then rebuilds a learner from the best configuration through the shared factory,
 * trains it on the whole task, and packs the model, best parameters, score and all results into a
 * TrainedAutoTuner. Overloads on task type route each step to the classification or regression
 * call.
 */
#include "tuning/auto_tuner.hpp"

#include "tuning/bayesian.hpp"
#include "tuning/grid_search.hpp"
#include "tuning/hyperband.hpp"
#include "tuning/random_search.hpp"

namespace torvo {

namespace {

Result<TrainedModelPtr> train(const Learner& learner, const ClassificationTask& task) {
  return learner.train_classif(task);
}
Result<TrainedModelPtr> train(const Learner& learner, const RegressionTask& task) {
  return learner.train_regress(task);
}

// Grid, random and Bayesian searches take the tuner's resampling and measure; both are
// dereferenced here and must be set.
template <class Search>
Result<TuneResult> tune(const Search& search, const ClassificationTask& task, const AutoTuner& tuner) {
  return search.tune_classif(task, *tuner.resample, *tuner.measure);
}
template <class Search>
Result<TuneResult> tune(const Search& search, const RegressionTask& task, const AutoTuner& tuner) {
  return search.tune_regress(task, *tuner.resample, *tuner.measure);
}

// Hyperband builds its own cross-validation per rung.
Result<TuneResult> tune(const Hyperband& search, const ClassificationTask& task, const AutoTuner& tuner) {
  return search.tune_classif(task, *tuner.measure);
}
Result<TuneResult> tune(const Hyperband& search, const RegressionTask& task, const AutoTuner& tuner) {
  return search.tune_regress(task, *tuner.measure);
}

template <class Task>
Result<TuneResult> run_tuner(const AutoTuner& tuner, const Task& task) {
  // Every strategy gets its own reference to the shared factory; it is released with the strategy.
  ConfiguredLearnerFn tuner_factory = [handle = tuner.factory](const Configuration& config) {
    return (*handle)(config);
  };
  const auto& choice = tuner.tuner.choice;
  if (const auto* g = std::get_if<TunerSpec::Grid>(&choice)) {
    // The factory is moved into the chosen strategy, and only one branch runs, so the move happens
    // once.
    return tune(GridSearch{std::move(tuner_factory), g->grid}, task, tuner);
  }
  if (const auto* r = std::get_if<TunerSpec::Random>(&choice)) {
    return tune(RandomSearch{std::move(tuner_factory), r->space, r->n_iter, tuner.seed}, task, tuner);
  }
  if (const auto* b = std::get_if<TunerSpec::Bayesian>(&choice)) {
    const BayesianOptimizer search{std::move(tuner_factory), b->space, b->n_iter, b->n_initial, 0.25, 24, tuner.seed};
    return tune(search, task, tuner);
  }
  const auto& h = std::get<TunerSpec::Hyperband>(choice);
  return tune(Hyperband{std::move(tuner_factory), h.space, h.max_resource, h.eta, tuner.seed}, task, tuner);
}

template <class Task>
Result<std::unique_ptr<TrainedAutoTuner>> fit_task(const AutoTuner& tuner, const Task& task) {
  TORVO_TRY_ASSIGN(TuneResult tuned, run_tuner(tuner, task));
  // No model from the search is reused: the final learner is built anew from best_params and
  // trained on every row of the task.
  TORVO_TRY_ASSIGN(LearnerPtr learner, (*tuner.factory)(tuned.best_params));
  TORVO_TRY_ASSIGN(TrainedModelPtr model, train(*learner, task));
  auto out = std::make_unique<TrainedAutoTuner>();
  out->model = std::move(model);
  out->best_params = std::move(tuned.best_params);
  out->best_score = tuned.best_score;
  out->all_results = std::move(tuned.all_results);
  return out;
}

}  // namespace

// Both public entry points share fit_task; only the task type differs.
Result<std::unique_ptr<TrainedAutoTuner>> AutoTuner::fit_classif(const ClassificationTask& task) const {
  return fit_task(*this, task);
}

Result<std::unique_ptr<TrainedAutoTuner>> AutoTuner::fit_regress(const RegressionTask& task) const {
  return fit_task(*this, task);
}

}  // namespace torvo
