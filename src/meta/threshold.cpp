/*
 * Wraps a binary base learner so that it predicts class 1 when the class-1 probability reaches a
 * threshold. A fixed threshold fits the base once on all rows. With a measure, a base fitted on
 * the training part of a seeded holdout scores the held-out rows. tune_threshold then picks the
 * threshold from those probabilities and labels, and a second base is fitted on every row.
 */
#include "meta/threshold.hpp"

#include <string>
#include <utility>

#include "meta/holdout_wrapper.hpp"
#include "meta/subset_task.hpp"

namespace torvo {

namespace {
constexpr const char* kOwner = "ThresholdedClassifier";
}  // namespace

// Assigning the variant drops any fixed threshold held before. Because the variant holds a
// unique_ptr, the wrapper can only be moved, not copied.
ThresholdedClassifier with_metric(ThresholdedClassifier wrapper, std::unique_ptr<Measure> measure) {
  wrapper.rule = std::move(measure);
  return wrapper;
}

ThresholdedClassifier with_threshold(ThresholdedClassifier wrapper, double threshold) {
  wrapper.rule = threshold;
  return wrapper;
}

Result<std::vector<double>> positive_probs(const Prediction& prediction) {
  TORVO_TRY_ASSIGN(const Matrix* rows, probability_rows(prediction, kOwner, true));
  std::vector<double> out(rows->rows());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = entry_or_zero(*rows, i, 1);
  return out;
}

Result<std::unique_ptr<TrainedThresholdedClassifier>> ThresholdedClassifier::fit_classif(
    const ClassificationTask& task) const {
  if (auto refusal = reject_sample_weights(kOwner, task)) return *refusal;
  if (task.n_classes() != 2)
    return TorvoError::invalid_parameter(std::string(kOwner) + " is binary-only, but the task has " +
                                         std::to_string(task.n_classes()) + " classes");
  auto out = std::make_unique<TrainedThresholdedClassifier>();
  if (const double* fixed = std::get_if<double>(&rule)) {
    TORVO_TRY_ASSIGN(LearnerPtr learner, base());
    TORVO_TRY_ASSIGN(out->model, learner->train_classif(task));
    TORVO_TRY_ASSIGN(Prediction check, out->model->predict(task.x()));
    TORVO_TRY(positive_probs(check));  // only proves the base gives probabilities
    out->threshold = *fixed;
    return out;
  }
  const Measure& measure = *std::get<std::unique_ptr<Measure>>(rule);
  TORVO_TRY_ASSIGN(Split split, held_out_split(task.n_rows(), calib_fraction, seed, kOwner, "tuning", ""));
  TORVO_TRY_ASSIGN(ClassificationTask fit_task, subset_task(task, split.train));
  {
    TORVO_TRY_ASSIGN(LearnerPtr first, base());
    TORVO_TRY_ASSIGN(TrainedModelPtr fit_model, first->train_classif(fit_task));
    // Only the held-out rows are predicted, so tuning never scores rows the first base trained on.
    TORVO_TRY_ASSIGN(Prediction held, fit_model->predict(task.x().select_rows(split.test)));
    TORVO_TRY_ASSIGN(std::vector<double> probabilities, positive_probs(held));
    const std::vector<std::uint64_t> labels = gather_rows(task.y(), split.test);
    TORVO_TRY_ASSIGN(out->threshold, tune_threshold(probabilities, labels, measure));
  }
  TORVO_TRY_ASSIGN(LearnerPtr second, base());
  TORVO_TRY_ASSIGN(out->model, second->train_classif(task));
  return out;
}

Result<Prediction> TrainedThresholdedClassifier::predict(const Matrix& x) const {
  TORVO_TRY_ASSIGN(Prediction p, model->predict(x));
  TORVO_TRY_ASSIGN(const Matrix* rows, probability_rows(p, kOwner, false));
  auto& c = std::get<ClassificationPrediction>(p);
  c.predicted.resize(rows->rows());
  // A probability equal to the threshold gives 1, and a NaN gives 0. With threshold 0.4, p = 0.4
  // yields 1 and p = 0.39 yields 0.
  for (std::size_t i = 0; i < rows->rows(); ++i) c.predicted[i] = threshold <= entry_or_zero(*rows, i, 1) ? 1 : 0;
  return p;
}

}  // namespace torvo
