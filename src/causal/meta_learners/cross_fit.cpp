/*
 * Produces out-of-fold nuisance predictions by sending all three public procedures through one
 * template, cross_fit. Each procedure supplies a per-fold training callback and an extractor.
 * oof_regression and oof_propensity train one model per fold through cross_fit_one, while
 * oof_regression_by_arm trains a control model and a treated model per fold. cross_fit owns the
 * out-of-fold vectors, one per model position, and each fold's worker fills them at its own test
 * indices. Extractors turn a Prediction into one double per test row and refuse a prediction of
 * the wrong kind.
 */
#include "causal/meta_learners/cross_fit.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "causal/meta_learners/causal_inputs.hpp"
#include "learner/learner.hpp"
#include "platform/parallel.hpp"
#include "resample/resample.hpp"

namespace torvo {

namespace {

// Shared by the two procedures whose per-fold training needs both arms; the check is made on the
// fold's training rows, not on the whole treatment.
constexpr const char* kFoldLacksArm =
    "a cross-fitting fold has no units in one treatment arm; use fewer folds or more data";

// The one cross-fitting routine. `fit_fold(fold)` trains the fold's models on its training rows;
// each model then predicts the fold's test rows (all predictions are made before any is read), and
// `extract` turns a prediction into one value per test row, for the out-of-fold vector of that
// model's position. The folds are independent, so they train at once: each writes only its own
// test indices, and the error returned is the lowest failing fold's, the one a fold-by-fold walk
// meets first.
template <class FitFold, class Extract>
Result<std::vector<std::vector<double>>> cross_fit(const Matrix& x, std::size_t n_models, std::size_t cv_folds,
                                                   std::uint64_t cv_seed, const FitFold& fit_fold,
                                                   const Extract& extract) {
  TORVO_TRY_ASSIGN(const std::vector<Split> folds, CrossValidation(cv_folds, cv_seed).splits(x.rows()));
  // Every entry starts at 0.0 and is overwritten only through a fold's test indices.
  std::vector<std::vector<double>> oof(n_models, std::vector<double>(x.rows(), 0.0));
  TORVO_TRY(parallel_for_each(folds.size(), [&](std::size_t f) -> Status {
    const Split& fold = folds[f];
    TORVO_TRY_ASSIGN(const std::vector<TrainedModelPtr> models, fit_fold(fold));
    const Matrix x_test = x.select_rows(fold.test);
    std::vector<Prediction> predictions;
    predictions.reserve(models.size());
    for (const TrainedModelPtr& model : models) {
      TORVO_TRY_ASSIGN(Prediction prediction, model->predict(x_test));
      predictions.push_back(std::move(prediction));
    }
    // The loop runs to n_models, not models.size(), so fit_fold must return at least n_models
    // models in model-position order; vector m of oof is filled from the m-th model.
    for (std::size_t m = 0; m < n_models; ++m) {
      // The prediction is moved into the extractor so that regression_or can move the predicted
      // vector out; predictions[m] must not be read afterwards.
      TORVO_TRY_ASSIGN(const std::vector<double> values, extract(std::move(predictions[m])));
      // A model that answers for a different number of rows would put values at the wrong units,
      // so the mismatch is refused before any of this model's values is written.
      if (values.size() != fold.test.size()) {
        return TorvoError::incompatible_prediction("a cross-fitted model gave " + std::to_string(values.size()) +
                                                   " predictions for " + std::to_string(fold.test.size()) +
                                                   " held-out rows");
      }
      for (std::size_t j = 0; j < values.size(); ++j) oof[m][fold.test[j]] = values[j];
    }
    return ok_status();
  }));
  return oof;
}

// The out-of-fold vector of a procedure with one model per fold.
template <class FitOne, class Extract>
Result<std::vector<double>> cross_fit_one(const Matrix& x, std::size_t cv_folds, std::uint64_t cv_seed,
                                          const FitOne& fit_one, const Extract& extract) {
  // Adapts a single-model callback to cross_fit's vector of models, with n_models fixed at 1.
  auto fit_fold = [&](const Split& fold) -> Result<std::vector<TrainedModelPtr>> {
    TORVO_TRY_ASSIGN(TrainedModelPtr model, fit_one(fold));
    std::vector<TrainedModelPtr> models;
    models.push_back(std::move(model));
    return models;
  };
  TORVO_TRY_ASSIGN(std::vector<std::vector<double>> oof, cross_fit(x, 1, cv_folds, cv_seed, fit_fold, extract));
  return std::move(oof[0]);
}

Result<TrainedModelPtr> fit_regression(const char* id, const Matrix& x, std::span<const double> outcome,
                                       std::span<const std::size_t> rows, const LearnerFactory& factory) {
  // The features and targets are selected with the same row list, so row j of the task pairs x's
  // row rows[j] with outcome[rows[j]].
  TORVO_TRY_ASSIGN(const RegressionTask task, RegressionTask::create(id, x.select_rows(rows), values_at(outcome, rows)));
  return train_regressor(factory, task);
}

// A regression prediction's values; `refusal` for any other.
auto regression_or(const char* refusal) {
  // The message is captured as a pointer; the callers in this file pass string literals, which
  // outlive the lambda.
  return [refusal](Prediction&& prediction) -> Result<std::vector<double>> {
    std::optional<std::vector<double>> values = regression_values(std::move(prediction));
    if (!values) return TorvoError::invalid_parameter(refusal);
    return std::move(*values);
  };
}

// The probability of class 1 per row.
Result<std::vector<double>> treated_probabilities(Prediction&& prediction) {
  const auto* classification = std::get_if<ClassificationPrediction>(&prediction);
  if (classification == nullptr || !classification->probabilities) {
    return TorvoError::invalid_parameter(
        "oof_propensity requires a classifier that produces class probabilities (e.g. logistic_regression, "
        "gaussian_nb, random_forest)");
  }
  const Matrix& probabilities = *classification->probabilities;
  // Column 1 is read as class 1, so at least two columns are required. A prediction with no rows
  // passes whatever its column count and yields an empty vector.
  if (probabilities.rows() > 0 && probabilities.cols() < 2) {
    return TorvoError::invalid_parameter(
        "propensity classifier returned fewer than 2 probability columns despite both treatment arms being "
        "present in training data");
  }
  std::vector<double> e(probabilities.rows());
  for (std::size_t j = 0; j < e.size(); ++j) e[j] = probabilities(j, 1);
  return e;
}

}  // namespace

Result<std::vector<double>> oof_regression(const Matrix& x, std::span<const double> outcome,
                                           const LearnerFactory& factory, std::size_t cv_folds,
                                           std::uint64_t cv_seed) {
  auto fit_one = [&](const Split& fold) {
    return fit_regression("oof_regression", x, outcome, fold.train, factory);
  };
  return cross_fit_one(x, cv_folds, cv_seed, fit_one,
                       regression_or("oof_regression requires a base learner that produces regression predictions"));
}

Result<ArmPredictions> oof_regression_by_arm(const Matrix& x, std::span<const std::uint64_t> treatment,
                                             std::span<const double> outcome, const LearnerFactory& control,
                                             const LearnerFactory& treated, std::size_t cv_folds,
                                             std::uint64_t cv_seed) {
  auto fit_fold = [&](const Split& fold) -> Result<std::vector<TrainedModelPtr>> {
    std::vector<std::size_t> control_rows;
    std::vector<std::size_t> treated_rows;
    // Any label other than 0 is counted as treated.
    for (std::size_t row : fold.train) (treatment[row] == 0 ? control_rows : treated_rows).push_back(row);
    // Refused before either arm model is trained, because each arm model is fitted only on that
    // arm's rows.
    if (control_rows.empty() || treated_rows.empty()) return TorvoError::invalid_parameter(kFoldLacksArm);
    std::vector<TrainedModelPtr> models;
    // mu0 is pushed before mu1, which matches oof[0] and oof[1] in the result below.
    TORVO_TRY_ASSIGN(TrainedModelPtr mu0, fit_regression("oof_control", x, outcome, control_rows, control));
    models.push_back(std::move(mu0));
    TORVO_TRY_ASSIGN(TrainedModelPtr mu1, fit_regression("oof_treated", x, outcome, treated_rows, treated));
    models.push_back(std::move(mu1));
    return models;
  };
  TORVO_TRY_ASSIGN(std::vector<std::vector<double>> oof,
                   cross_fit(x, 2, cv_folds, cv_seed, fit_fold,
                             regression_or("oof_regression_by_arm requires base learners that produce regression "
                                           "predictions")));
  return ArmPredictions{std::move(oof[0]), std::move(oof[1])};
}

Result<std::vector<double>> oof_propensity(const Matrix& x, std::span<const std::uint64_t> treatment,
                                           const LearnerFactory& factory, std::size_t cv_folds,
                                           std::uint64_t cv_seed) {
  auto fit_one = [&](const Split& fold) -> Result<TrainedModelPtr> {
    std::vector<std::uint64_t> arms(fold.train.size());
    bool has_control = false;
    bool has_treated = false;
    for (std::size_t j = 0; j < arms.size(); ++j) {
      // The labels are copied because the classification task is built from its own vector of arms
      // for the fold's training rows.
      arms[j] = treatment[fold.train[j]];
      (arms[j] == 0 ? has_control : has_treated) = true;
    }
    // A fold trained on one class is refused here with the fold message and never reaches the
    // classifier.
    if (!has_control || !has_treated) return TorvoError::invalid_parameter(kFoldLacksArm);
    TORVO_TRY_ASSIGN(const ClassificationTask task,
                     ClassificationTask::create("oof_propensity", x.select_rows(fold.train), std::move(arms)));
    return train_classifier(factory, task);
  };
  return cross_fit_one(x, cv_folds, cv_seed, fit_one, treated_probabilities);
}

}  // namespace torvo
