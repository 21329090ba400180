/*
 * Estimates effects with one regression model trained on x plus a treatment column that is 1.0
 * exactly where treatment equals 1 and 0.0 otherwise. Every row is then predicted twice, with that
 * column forced to 1 and to 0, and the differences pass through finite_effects.
 */
#include "causal/meta_learners/s_learner.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "causal/meta_learners/causal_inputs.hpp"

namespace torvo {

namespace {

// x with one more column whose value in row i is column(i). The row counts always agree.
template <class Column>
Matrix with_last_column(const Matrix& x, Column column) {
  // Copies each row's d values into the wider matrix, then writes column(i) at index d, so the
  // appended column is always last.
  const std::size_t d = x.cols();
  Matrix out = Matrix::uninitialized(x.rows(), d + 1);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    const std::span<const double> from = x.row(i);
    const std::span<double> to = out.row_mut(i);
    for (std::size_t j = 0; j < d; ++j) to[j] = from[j];
    to[d] = column(i);
  }
  return out;
}

}  // namespace

Result<MetaLearnerResult> SLearner::estimate(const Matrix& x, std::span<const std::uint64_t> treatment,
                                             std::span<const double> y) const {
  TORVO_TRY(validate_causal_inputs(x, treatment, y));
  Matrix augmented = with_last_column(x, [&](std::size_t i) { return treatment[i] == 1 ? 1.0 : 0.0; });
  TORVO_TRY_ASSIGN(const RegressionTask task,
                   RegressionTask::create("s_learner", std::move(augmented), std::vector<double>(y.begin(), y.end())));
  TORVO_TRY_ASSIGN(const TrainedModelPtr model, outcome_scale("SLearner", y, train_regressor(base, task)));
  const Matrix treated_input = with_last_column(x, [](std::size_t) { return 1.0; });
  const Matrix control_input = with_last_column(x, [](std::size_t) { return 0.0; });
  // Both inputs hold every row of x, so each unit gets an effect whatever its own arm.
  TORVO_TRY_ASSIGN(Prediction p1, model->predict(treated_input));
  TORVO_TRY_ASSIGN(Prediction p0, model->predict(control_input));
  std::optional<std::vector<double>> p1_values = regression_values(std::move(p1));
  std::optional<std::vector<double>> p0_values = regression_values(std::move(p0));
  if (!p1_values || !p0_values) {
    return TorvoError::invalid_parameter("SLearner's base learner must produce regression predictions");
  }
  // Treated minus control, in row order.
  return finite_effects("SLearner", difference(*p1_values, *p0_values), y);
}

}  // namespace torvo
