/*
 * Estimates effects with one regression per arm. The control model trains on the rows with
 * treatment 0 and the treated model on those with treatment 1. Each model is then predicted over
 * all of x, and finite_effects receives the treated prediction minus the control one for each row.
 */
#include "causal/meta_learners/t_learner.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "causal/meta_learners/causal_inputs.hpp"

namespace torvo {

Result<MetaLearnerResult> TLearner::estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                             std::span<const double> y) const {
  TORVO_TRY(validate_causal_inputs(x, treatment, y));
  const std::vector<std::size_t> control_rows = rows_with_arm(treatment, 0);
  const std::vector<std::size_t> treated_rows = rows_with_arm(treatment, 1);
  // Both tasks exist before any learner is built.
  TORVO_TRY_ASSIGN(const RegressionTask control_task,
                   RegressionTask::create("t_learner_control", x.select_rows(control_rows), values_at(y, control_rows)));
  TORVO_TRY_ASSIGN(const RegressionTask treated_task,
                   RegressionTask::create("t_learner_treated", x.select_rows(treated_rows), values_at(y, treated_rows)));
  // The control model trains first; a failure there stops the estimate before the treated model is
  // built.
  TORVO_TRY_ASSIGN(const TrainedModelPtr mu0_model, outcome_scale("TLearner", y, train_regressor(control, control_task)));
  TORVO_TRY_ASSIGN(const TrainedModelPtr mu1_model, outcome_scale("TLearner", y, train_regressor(treated, treated_task)));
  TORVO_TRY_ASSIGN(Prediction mu0, mu0_model->predict(x));
  TORVO_TRY_ASSIGN(Prediction mu1, mu1_model->predict(x));
  std::optional<std::vector<double>> mu0_values = regression_values(std::move(mu0));
  std::optional<std::vector<double>> mu1_values = regression_values(std::move(mu1));
  // Either model returning anything but regression values ends the estimate with this error.
  if (!mu0_values || !mu1_values) {
    return TorvoError::invalid_parameter("TLearner's base learners must produce regression predictions");
  }
  return finite_effects("TLearner", difference(*mu1_values, *mu0_values), y);
}

}  // namespace torvo
