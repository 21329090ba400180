/*
 * Resamples one learner on a task with one measure. The resampling yields index splits. For each
 * split, the train rows are copied into a fresh task that keeps the id, feature names and types,
 * class names for classification, and weights. A new model is trained on that task, predicts the
 * test rows, and is scored against their truth. The first error from any step becomes the result
 * and the scores gathered so far are dropped. Each split contributes a one-score row under the
 * measure's id.
 */
#include "tuning/benchmark.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace torvo {

namespace {

template <class T>
std::vector<T> take(const std::vector<T>& values, const std::vector<std::size_t>& indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  // Indices are not checked here; resample_any runs check_indices on every split first.
  for (std::size_t i : indices) out.push_back(values[i]);
  return out;
}

// The train rows' weights, checked here so that a bad subset (all zero, say) is an error result
// rather than a broken precondition of with_weights.
template <class T>
Result<T> attach_train_weights(T train_task, const Task& task, const std::vector<std::size_t>& train) {
  // A task without weights yields an unweighted training task.
  if (!task.weights()) return train_task;
  auto weights = take(*task.weights(), train);
  // The taken weights are validated against the new task's row count, so duplicate train indices
  // are counted as the rows they create.
  if (auto problem = validate_weights(weights, train_task.n_rows())) return TorvoError::invalid_parameter(*problem);
  return with_weights(std::move(train_task), std::move(weights));
}

Result<ClassificationTask> training_task(const ClassificationTask& task, const std::vector<std::size_t>& train) {
  // The features and labels are copied first; names and types are then set on the copy, and any of
  // these steps can fail and return early.
  TORVO_TRY_ASSIGN(auto t, ClassificationTask::create(task.id(), task.x().select_rows(train), take(task.y(), train)));
  TORVO_TRY_ASSIGN(t, with_feature_names(std::move(t), task.feature_names()));
  TORVO_TRY_ASSIGN(t, with_feature_types(std::move(t), task.feature_types()));
  // with_class_names returns the task directly rather than a result, so it needs no check.
  t = with_class_names(std::move(t), task.class_names());
  return attach_train_weights(std::move(t), task, train);
}

Result<RegressionTask> training_task(const RegressionTask& task, const std::vector<std::size_t>& train) {
  TORVO_TRY_ASSIGN(auto t, RegressionTask::create(task.id(), task.x().select_rows(train), take(task.y(), train)));
  TORVO_TRY_ASSIGN(t, with_feature_names(std::move(t), task.feature_names()));
  TORVO_TRY_ASSIGN(t, with_feature_types(std::move(t), task.feature_types()));
  return attach_train_weights(std::move(t), task, train);
}

Result<TrainedModelPtr> train(const Learner& learner, const ClassificationTask& t) { return learner.train_classif(t); }
Result<TrainedModelPtr> train(const Learner& learner, const RegressionTask& t) { return learner.train_regress(t); }

// The truth of the test rows replaces whatever the model set, for a prediction of the task's kind.
void set_truth(Prediction& prediction, const ClassificationTask& task, const std::vector<std::size_t>& test) {
  if (auto* c = std::get_if<ClassificationPrediction>(&prediction)) c->truth = take(task.y(), test);
}
void set_truth(Prediction& prediction, const RegressionTask& task, const std::vector<std::size_t>& test) {
  if (auto* r = std::get_if<RegressionPrediction>(&prediction)) r->truth = take(task.y(), test);
}

// A splitter's indices must name rows of the task; reading past the matrix is never an option.
std::optional<TorvoError> check_indices(const Split& split, std::size_t n_rows) {
  // Both the train and test sides are checked, and the first bad index is reported. Example: with
  // 100 rows, index 100 is refused.
  for (const auto* side : {&split.train, &split.test}) {
    for (std::size_t i : *side) {
      if (i >= n_rows) {
        return TorvoError::invalid_parameter("split row index " + std::to_string(i) + " is out of range for " +
                                             std::to_string(n_rows) + " rows");
      }
    }
  }
  return std::nullopt;
}

template <class TaskT>
Result<BenchmarkResult> resample_any(const Learner& learner, const TaskT& task, const Resample& resampling,
                                     const Measure& measure) {
  TORVO_TRY_ASSIGN(const auto splits, resampling.splits(task.n_rows()));
  std::vector<std::vector<double>> fold_scores;
  fold_scores.reserve(splits.size());
  for (const Split& split : splits) {
    // Earlier splits have already been trained and scored by now, but their scores are lost along
    // with this error.
    if (auto bad = check_indices(split, task.n_rows())) return *bad;
    TORVO_TRY_ASSIGN(const auto train_task, training_task(task, split.train));
    TORVO_TRY_ASSIGN(const auto model, train(learner, train_task));
    // Only the test rows' features are passed to predict; the truth is attached afterwards by
    // set_truth.
    TORVO_TRY_ASSIGN(auto prediction, model->predict(task.x().select_rows(split.test)));
    set_truth(prediction, task, split.test);
    TORVO_TRY_ASSIGN(const double score, measure.score(prediction));
    // A one-element row, since this loop scores a single measure.
    fold_scores.push_back({score});
  }
  return BenchmarkResult{std::string(learner.id()), {std::string(measure.id())}, std::move(fold_scores)};
}

}  // namespace

std::vector<double> BenchmarkResult::mean_scores() const {
  std::vector<double> means(measure_ids.size());
  for (std::size_t j = 0; j < measure_ids.size(); ++j) {
    // Starting from -0.0 leaves any first value unchanged, so a column of -0.0 scores keeps its
    // sign, whereas 0.0 would make it +0.0.
    double sum = -0.0;
    for (const auto& row : fold_scores) sum += row[j];
    // With no folds this is -0.0 / 0, which is NaN as the header promises.
    means[j] = sum / static_cast<double>(fold_scores.size());
  }
  return means;
}

Result<BenchmarkResult> resample_classif(const Learner& learner, const ClassificationTask& task,
                                         const Resample& resampling, const Measure& measure) {
  return resample_any(learner, task, resampling, measure);
}

Result<BenchmarkResult> resample_regress(const Learner& learner, const RegressionTask& task,
                                         const Resample& resampling, const Measure& measure) {
  return resample_any(learner, task, resampling, measure);
}

}  // namespace torvo
