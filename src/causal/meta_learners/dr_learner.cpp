/*
 * Computes the doubly-robust estimate in stages, and any stage can end the call with an error. It
 * checks the inputs and the clip, cross-fits the arm outcome models and the propensity on the same
 * folds, and forms a pseudo-outcome for each unit. One effect regression then predicts on x, and
 * its predictions become the effects.
 */
#include "causal/meta_learners/dr_learner.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "causal/meta_learners/causal_inputs.hpp"
#include "causal/meta_learners/cross_fit.hpp"
#include "platform/number_text.hpp"

namespace torvo {

Result<MetaLearnerResult> DrLearner::estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                              std::span<const double> y) const {
  TORVO_TRY(validate_causal_inputs(x, treatment, y));
  // The clamp below needs lower <= upper; refused before any model is trained.
  TORVO_TRY(check_propensity_clip(propensity_clip));
  // Only the outcome models and the effect model are wrapped by outcome_scale, because they train
  // on y or on values formed from it; the propensity classifier trains on treatment alone.
  TORVO_TRY_ASSIGN(const ArmPredictions mu,
                   outcome_scale("DrLearner", y,
                                 oof_regression_by_arm(x, treatment, y, control, treated, cv_folds, cv_seed)));
  TORVO_TRY_ASSIGN(const std::vector<double> e, oof_propensity(x, treatment, propensity, cv_folds, cv_seed));

  const double lower = propensity_clip;
  const double upper = 1.0 - propensity_clip;
  std::vector<double> phi(x.rows());
  for (std::size_t i = 0; i < phi.size(); ++i) {
    const double t = static_cast<double>(treatment[i]);
    // With the default clip of 1e-3, e = 0 becomes 0.001 and e = 0.9995 becomes 0.999.
    const double c = e[i] < lower ? lower : e[i] > upper ? upper : e[i];  // NaN stays NaN
    // For t = 1, y = 3, mu1 = 2, mu0 = 1 and c = 0.5, a = 1 / 0.5 + 1 = 3 and b = 0, so phi = 3.
    double a = (y[i] - mu.mu1[i]) * t;
    a = a / c;
    a = a + (mu.mu1[i] - mu.mu0[i]);
    double b = (y[i] - mu.mu0[i]) * (1.0 - t);
    b = b / (1.0 - c);
    phi[i] = a - b;
    // A clip of 0 with a probability of exactly 0 or 1 gives 0 / 0: no learner may be handed that.
    // With a clipped propensity inside (0, 1) only outcomes near the float limit overflow it.
    if (!std::isfinite(phi[i]) && c > 0.0 && c < 1.0) {
      const std::size_t unit[] = {i};
      return std::move(*non_finite_effect("DrLearner", "pseudo-outcome", std::span<const double>(&phi[i], 1), unit, y));
    }
    // Reached when the clipped propensity is 0, 1 or NaN, that is, when the division made the
    // value non-finite rather than the size of the outcomes.
    if (!std::isfinite(phi[i])) {
      return TorvoError::invalid_parameter("DrLearner: pseudo-outcome of unit " + std::to_string(i) +
                                           " is not finite (clipped propensity " + number_text(c) +
                                           "); raise propensity_clip above 0 or use a propensity learner with "
                                           "smoother probabilities");
    }
  }

  TORVO_TRY_ASSIGN(const RegressionTask task, RegressionTask::create("dr_learner_effect", x, std::move(phi)));
  TORVO_TRY_ASSIGN(const TrainedModelPtr model, outcome_scale("DrLearner", y, train_regressor(effect, task)));
  return effects_from(*model, x, "DrLearner's effect learner must produce regression predictions");
}

}  // namespace torvo
