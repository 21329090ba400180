/*
 * Estimates per-unit effects by residualising. Outcome predictions m and propensities e come from
 * oof_regression and oof_propensity with the same cv_folds and cv_seed. Each unit whose treatment
 * residual r = treatment - e reaches the clip contributes the pseudo-outcome (y - m) / r with
 * weight r squared. The effect model trains on those rows, taking the weights directly or, when
 * the learner does not support weights, as row copies from replicate_by_weight; effects_from is
 * then given all of x.
 */
#include "causal/meta_learners/r_learner.hpp"

#include <cmath>
#include <utility>

#include "causal/meta_learners/causal_inputs.hpp"
#include "causal/meta_learners/cross_fit.hpp"
#include "platform/saturating.hpp"

namespace torvo {

// Example: weights {1, 1, 4} give sum 6 and mean 2; the quotients times 3 are 1.5, 1.5 and 6,
// rounding to 2, 2 and 6, so the result is {0, 0, 1, 1, 2, 2, 2, 2, 2, 2}.
std::vector<std::size_t> replicate_by_weight(std::span<const double> weights) {
  std::vector<std::size_t> positions;
  if (weights.empty()) return positions;
  double sum = -0.0;
  for (double w : weights) sum += w;
  const double mean = sum / static_cast<double>(weights.size());
  for (std::size_t p = 0; p < weights.size(); ++p) {
    double copies = std::round(weights[p] / mean * 3.0);
    copies = copies < 1.0 ? 1.0 : copies > 20.0 ? 20.0 : copies;  // NaN stays NaN and gives 0 copies
    positions.insert(positions.end(), saturating_u64(copies), p);
  }
  return positions;
}

namespace {

constexpr const char* kEffectTask = "r_learner_effect";

// The kept rows once each, weighted. Every weight is at least the squared clip, so positive.
Result<RegressionTask> weighted_task(const Matrix& x, std::span<const std::size_t> kept, std::vector<double> pseudo,
                                     std::vector<double> weights) {
  TORVO_TRY_ASSIGN(RegressionTask task, RegressionTask::create(kEffectTask, x.select_rows(kept), std::move(pseudo)));
  return with_weights(std::move(task), std::move(weights));
}

// For an effect learner without weights: each kept row as many times as replicate_by_weight says.
Result<RegressionTask> replicated_task(const Matrix& x, std::span<const std::size_t> kept,
                                       std::span<const double> pseudo, std::span<const double> weights) {
  // kept, pseudo and weights are parallel and indexed by position, so each copied position is
  // mapped back to its row of x and its pseudo-outcome.
  const std::vector<std::size_t> positions = replicate_by_weight(weights);
  std::vector<std::size_t> rows(positions.size());
  std::vector<double> targets(positions.size());
  for (std::size_t j = 0; j < positions.size(); ++j) {
    rows[j] = kept[positions[j]];
    targets[j] = pseudo[positions[j]];
  }
  return RegressionTask::create(kEffectTask, x.select_rows(rows), std::move(targets));
}

}  // namespace

Result<MetaLearnerResult> RLearner::estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                             std::span<const double> y) const {
  TORVO_TRY(validate_causal_inputs(x, treatment, y));
  TORVO_TRY_ASSIGN(const std::vector<double> m,
                   outcome_scale("RLearner", y, oof_regression(x, y, outcome, cv_folds, cv_seed)));
  TORVO_TRY_ASSIGN(const std::vector<double> e, oof_propensity(x, treatment, propensity, cv_folds, cv_seed));

  // A clip of 0, below it or NaN would keep units whose residual is nearly 0 and whose
  // pseudo-outcome is then unbounded.
  const double clip = residual_clip > 1e-8 ? residual_clip : 1e-8;
  std::vector<std::size_t> kept;
  std::vector<double> pseudo;
  std::vector<double> weights;
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const double r = static_cast<double>(treatment[i]) - e[i];
    // The negated >= also drops units whose residual is NaN. Example with clip 0.05 and e = 0.97:
    // a treated unit (r = 0.03) is dropped, and a control unit (r = -0.97) is kept with weight
    // 0.9409.
    if (!(std::abs(r) >= clip)) continue;
    kept.push_back(i);
    // Because |r| >= clip, the pseudo-outcome's magnitude is at most |y - m| / clip.
    pseudo.push_back((y[i] - m[i]) / r);
    weights.push_back(r * r);
  }
  if (kept.empty()) {
    return TorvoError::invalid_parameter(
        "RLearner: every unit's treatment residual was below residual_clip -- the propensity model may be too "
        "close to deterministic; try a lower clip or a different propensity learner");
  }
  if (auto refusal = non_finite_effect("RLearner", "pseudo-outcome", pseudo, kept, y)) return std::move(*refusal);

  // A learner is built from the effect factory only to ask whether it accepts weights; the scope
  // frees it before train_regressor uses the factory again.
  bool takes_weights = false;
  {
    TORVO_TRY_ASSIGN(const LearnerPtr probe, effect());
    takes_weights = probe->supports_weights();
  }
  TORVO_TRY_ASSIGN(const RegressionTask task,
                   takes_weights ? weighted_task(x, kept, std::move(pseudo), std::move(weights))
                                 : replicated_task(x, kept, pseudo, weights));
  TORVO_TRY_ASSIGN(const TrainedModelPtr model, outcome_scale("RLearner", y, train_regressor(effect, task)));
  return effects_from(*model, x, "RLearner's effect learner must produce regression predictions");
}

}  // namespace torvo
