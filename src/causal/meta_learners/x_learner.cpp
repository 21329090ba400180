/*
 * Estimates effects in three stages. Per-arm outcome models mu0 and mu1 impute effects d1 = y -
 * mu0 on the treated rows and d0 = mu1 - y on the control rows. Per-arm effect models tau1 and
 * tau0 are trained on those values. A propensity classifier trained on all rows gives clipped
 * probabilities e that blend the effect models' predictions as (1 - e) t1 + e t0. Models are
 * fitted in the order control, treated, tau1, tau0, propensity, and the first failure ends the
 * estimate.
 */
#include "causal/meta_learners/x_learner.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "causal/meta_learners/causal_inputs.hpp"

namespace torvo {

namespace {

// Probability of class 1 per row (0.5 where a row has a single entry), clamped to [clip, 1 - clip];
// NaN stays NaN. The caller has checked that clip <= 0.5.
Result<std::vector<double>> clipped_propensities(Prediction prediction, double clip) {
  // get_if yields null when the prediction is not a classification, and that case gets the same
  // error as missing probabilities.
  auto* classification = std::get_if<ClassificationPrediction>(&prediction);
  if (classification == nullptr || !classification->probabilities) {
    return TorvoError::invalid_parameter(
        "XLearner's propensity learner must produce class probabilities (e.g. logistic_regression, gaussian_nb, "
        "random_forest)");
  }
  const Matrix& probabilities = *classification->probabilities;
  const double upper = 1.0 - clip;
  std::vector<double> e(probabilities.rows());
  for (std::size_t i = 0; i < e.size(); ++i) {
    // Column 1 is read as the probability of label 1, the treated arm.
    const double p = probabilities.cols() >= 2 ? probabilities(i, 1) : 0.5;
    // Example with clip 1e-3: upper is 0.999, so 0.9999 becomes 0.999 and 0.0002 becomes 0.001.
    e[i] = p < clip ? clip : p > upper ? upper : p;
  }
  return e;
}

// The imputed effects of one arm's rows from the other arm's model: outcome - prediction for the
// treated rows (against the control model), prediction - outcome for the control rows.
Result<std::vector<double>> imputed_effects(const TrainedModel& other_arm, const Matrix& x_rows,
                                            std::span<const double> outcome_rows, bool outcome_minus_model) {
  TORVO_TRY_ASSIGN(Prediction prediction, other_arm.predict(x_rows));
  TORVO_TRY_ASSIGN(const std::vector<double> predicted, extract_regression(std::move(prediction)));
  // The flag fixes the sign so both arms' imputed effects read as treated minus control.
  return outcome_minus_model ? difference(outcome_rows, predicted) : difference(predicted, outcome_rows);
}

}  // namespace

// Shared by imputed_effects and the final tau predictions, so every non-regression result gives
// the same error.
Result<std::vector<double>> extract_regression(Prediction prediction) {
  std::optional<std::vector<double>> values = regression_values(std::move(prediction));
  if (!values) return TorvoError::invalid_parameter("XLearner's outcome/tau learners must produce regression predictions");
  return std::move(*values);
}

Result<MetaLearnerResult> XLearner::estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                             std::span<const double> outcome) const {
  TORVO_TRY(validate_causal_inputs(x, treatment, outcome));
  // This check is what clipped_propensities relies on for clip <= upper.
  TORVO_TRY(check_propensity_clip(propensity_clip));
  const std::vector<std::size_t> control_rows = rows_with_arm(treatment, 0);
  const std::vector<std::size_t> treated_rows = rows_with_arm(treatment, 1);
  const Matrix x_control = x.select_rows(control_rows);
  const Matrix x_treated = x.select_rows(treated_rows);
  const std::vector<double> y_control = values_at(outcome, control_rows);
  const std::vector<double> y_treated = values_at(outcome, treated_rows);

  TORVO_TRY_ASSIGN(const RegressionTask control_task, RegressionTask::create("x_learner_control", x_control, y_control));
  TORVO_TRY_ASSIGN(const TrainedModelPtr mu0, outcome_scale("XLearner", outcome, train_regressor(control, control_task)));
  TORVO_TRY_ASSIGN(const RegressionTask treated_task, RegressionTask::create("x_learner_treated", x_treated, y_treated));
  TORVO_TRY_ASSIGN(const TrainedModelPtr mu1, outcome_scale("XLearner", outcome, train_regressor(treated, treated_task)));

  TORVO_TRY_ASSIGN(std::vector<double> d1, imputed_effects(*mu0, x_treated, y_treated, true));
  TORVO_TRY_ASSIGN(std::vector<double> d0, imputed_effects(*mu1, x_control, y_control, false));
  // Non-finite imputed effects are refused before any effect model trains; each arm's row list is
  // passed along with its values.
  if (auto refusal = non_finite_effect("XLearner", "imputed effect", d1, treated_rows, outcome)) return std::move(*refusal);
  if (auto refusal = non_finite_effect("XLearner", "imputed effect", d0, control_rows, outcome)) return std::move(*refusal);

  TORVO_TRY_ASSIGN(const RegressionTask tau1_task, RegressionTask::create("x_learner_tau1", x_treated, std::move(d1)));
  TORVO_TRY_ASSIGN(const TrainedModelPtr tau1,
                   outcome_scale("XLearner", outcome, train_regressor(tau_treated, tau1_task)));
  TORVO_TRY_ASSIGN(const RegressionTask tau0_task, RegressionTask::create("x_learner_tau0", x_control, std::move(d0)));
  TORVO_TRY_ASSIGN(const TrainedModelPtr tau0,
                   outcome_scale("XLearner", outcome, train_regressor(tau_control, tau0_task)));

  // The propensity model learns treatment itself as the class label over every row; clipping
  // applies only to its predictions.
  TORVO_TRY_ASSIGN(const ClassificationTask propensity_task,
                   ClassificationTask::create("x_learner_propensity", x,
                                              std::vector<std::uint64_t>(treatment.begin(), treatment.end())));
  TORVO_TRY_ASSIGN(const TrainedModelPtr propensity_model, train_classifier(propensity, propensity_task));
  TORVO_TRY_ASSIGN(Prediction propensity_prediction, propensity_model->predict(x));
  TORVO_TRY_ASSIGN(const std::vector<double> e, clipped_propensities(std::move(propensity_prediction), propensity_clip));

  // Both effect models predict over all of x, not just their own arm's rows.
  TORVO_TRY_ASSIGN(Prediction tau0_prediction, tau0->predict(x));
  TORVO_TRY_ASSIGN(const std::vector<double> t0, extract_regression(std::move(tau0_prediction)));
  TORVO_TRY_ASSIGN(Prediction tau1_prediction, tau1->predict(x));
  TORVO_TRY_ASSIGN(const std::vector<double> t1, extract_regression(std::move(tau1_prediction)));

  const std::size_t n = x.rows();
  // All three vectors are indexed by row below, so a model returning a different count is refused
  // rather than read past its end.
  if (e.size() != n || t0.size() != n || t1.size() != n) {
    return TorvoError::incompatible_prediction("expected one propensity and one effect per row");
  }
  // Example: e = 0.2, t1 = 3, t0 = 1 gives 0.8 * 3 + 0.2 * 1 = 2.6.
  std::vector<double> cate(n);
  // The treated-arm effect model takes the control probability's weight, and the other way round.
  for (std::size_t i = 0; i < n; ++i) cate[i] = (1.0 - e[i]) * t1[i] + e[i] * t0[i];
  return finite_effects("XLearner", std::move(cate), outcome);
}

}  // namespace torvo
