#include "meta/stacking.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/parallel.hpp"
#include "meta/subset_task.hpp"
#include "resample/resample.hpp"

namespace torvo {

namespace {

// Writes base b's prediction into its block of `meta` (`width` columns per base): prediction row t
// goes to meta row (*rows)[t], or to row t when `rows` is null. Only a prediction of the stack's own
// kind writes (probabilities for a classification stack, values for a regression one). Probability
// rows shorter than the block, or fewer predicted rows than asked, fill what they have; zeros stay.
void write_meta_block(const Prediction& p, bool classification, std::size_t b, std::size_t width,
                      const std::vector<std::size_t>* rows, Matrix& meta) {
  const std::size_t asked = rows != nullptr ? rows->size() : meta.rows();
  auto meta_row = [&](std::size_t t) { return rows != nullptr ? (*rows)[t] : t; };
  if (classification) {
    const auto* c = std::get_if<ClassificationPrediction>(&p);
    if (c == nullptr || !c->probabilities) return;
    const Matrix& probs = *c->probabilities;
    const std::size_t n = std::min(asked, probs.rows());
    const auto cols = static_cast<std::ptrdiff_t>(std::min(width, probs.cols()));
    for (std::size_t t = 0; t < n; ++t) {
      const std::span<const double> in = probs.row(t);
      std::copy(in.begin(), in.begin() + cols, meta.row_mut(meta_row(t)).begin() + static_cast<std::ptrdiff_t>(b * width));
    }
    return;
  }
  const auto* r = std::get_if<RegressionPrediction>(&p);
  if (r == nullptr) return;
  const std::size_t n = std::min(asked, r->predicted.size());
  for (std::size_t t = 0; t < n; ++t) meta(meta_row(t), b) = r->predicted[t];
}

Result<ClassificationTask> meta_task(Matrix features, const ClassificationTask& task) {
  return ClassificationTask::create("meta", std::move(features), task.y());
}
Result<RegressionTask> meta_task(Matrix features, const RegressionTask& task) {
  return RegressionTask::create("meta", std::move(features), task.y());
}

Result<TrainedModelPtr> train_on(const Learner& learner, const ClassificationTask& task) {
  return learner.train_classif(task);
}
Result<TrainedModelPtr> train_on(const Learner& learner, const RegressionTask& task) {
  return learner.train_regress(task);
}

std::optional<std::size_t> class_count(const ClassificationTask& task) { return task.n_classes(); }
std::optional<std::size_t> class_count(const RegressionTask&) { return std::nullopt; }

Result<TrainedModelPtr> train_fresh(const LearnerFactory& factory, const auto& task) {
  TORVO_TRY_ASSIGN(LearnerPtr learner, factory());
  return train_on(*learner, task);
}

// The meta learner's refusal of the task kind, with the meta learner that takes it: the default
// meta learner classifies, so a regression stack needs another.
TorvoError with_meta_hint(TorvoError error, std::string_view meta_id, bool classification) {
  const std::string refusal =
      std::string(meta_id) + (classification ? " does not support classification" : " does not support regression");
  if (error.kind() != TorvoError::Kind::InvalidParameter || error.text() != refusal) return error;
  return TorvoError::invalid_parameter(refusal + "; Stacking trains its meta learner on the same task: pass " +
                                       (classification ? "meta='logistic_regression' for a classification"
                                                       : "meta='linear_regression' for a regression"));
}

// The (base, fold) trainings run as one pool map in base-then-fold order, so the first error is the
// one the sequential walk meets; each writes only its fold's test rows of its base's block. Then the
// meta learner, then the refits (again in parallel, first error in base order).
template <class TaskT>
Result<TrainedModelPtr> train_stack(const Stacking& stacking, const TaskT& task) {
  if (auto refusal = reject_sample_weights("Stacking", task)) return *refusal;
  TORVO_TRY_ASSIGN(std::vector<Split> splits, CrossValidation(stacking.cv_folds, stacking.cv_seed).splits(task.n_rows()));
  const std::optional<std::size_t> k = class_count(task);
  const std::size_t width = k.value_or(1);
  const std::size_t n_bases = stacking.bases.size();
  const std::size_t n_folds = splits.size();
  Matrix features(task.n_rows(), n_bases * width);
  TORVO_TRY(parallel_for_each(n_bases * n_folds, [&](std::size_t i) -> Status {
    const std::size_t b = i / n_folds;
    const Split& split = splits[i % n_folds];
    TORVO_TRY_ASSIGN(TaskT fold, subset_task(task, split.train));
    TORVO_TRY_ASSIGN(TrainedModelPtr model, train_fresh(stacking.bases[b], fold));
    TORVO_TRY_ASSIGN(Prediction p, model->predict(task.x().select_rows(split.test)));
    write_meta_block(p, k.has_value(), b, width, &split.test, features);
    return ok_status();
  }));
  TORVO_TRY_ASSIGN(TaskT meta, meta_task(std::move(features), task));
  TORVO_TRY_ASSIGN(LearnerPtr meta_learner, stacking.meta());
  Result<TrainedModelPtr> meta_trained = train_on(*meta_learner, meta);
  if (!meta_trained.ok()) return with_meta_hint(std::move(meta_trained).error(), meta_learner->id(), k.has_value());
  TrainedModelPtr meta_model = std::move(meta_trained).value();
  TORVO_TRY_ASSIGN(std::vector<TrainedModelPtr> refits,
                   parallel_map(n_bases, [&](std::size_t b) { return train_fresh(stacking.bases[b], task); }));
  return TrainedModelPtr(std::make_unique<TrainedStacking>(std::move(refits), std::move(meta_model), k));
}

}  // namespace

Result<TrainedModelPtr> Stacking::train_classif(const ClassificationTask& task) const {
  return train_stack(*this, task);
}

Result<TrainedModelPtr> Stacking::train_regress(const RegressionTask& task) const { return train_stack(*this, task); }

LearnerCapabilities Stacking::properties() const {
  LearnerCapabilities caps;
  caps.supports_classification = true;
  caps.supports_regression = true;
  caps.supports_proba = true;
  return caps;
}

Result<Prediction> TrainedStacking::predict(const Matrix& x) const {
  const std::size_t width = n_classes_.value_or(1);
  Matrix features(x.rows(), bases_.size() * width);
  TORVO_TRY(parallel_for_each(bases_.size(), [&](std::size_t b) -> Status {
    TORVO_TRY_ASSIGN(Prediction p, bases_[b]->predict(x));
    write_meta_block(p, n_classes_.has_value(), b, width, nullptr, features);
    return ok_status();
  }));
  return meta_->predict(features);
}

}  // namespace torvo
