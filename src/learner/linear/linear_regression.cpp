/*
 * Weighted least squares shared by ordinary and ridge regression, plus the ordinary learner's
 * training and record reading. least_squares_weights refuses NaN cells, forms the normal equations
 * with an intercept column, adds the ridge penalty if given, and solves by pivoted elimination.
 * Failed or non-finite solutions are turned into refusals. train_regress calls it with no penalty
 * and stores the coefficients with the task's feature names.
 */
#include "learner/linear/linear_regression.hpp"

#include <utility>

#include "learner/linear/normal_equations.hpp"
#include "learner/finite_fit.hpp"
#include "learner/nan_guard.hpp"

namespace torvo {

namespace {

// The name given to the fitted values in refusal messages.
constexpr std::string_view kCoefficients = "coefficients";

}  // namespace

Result<std::vector<double>> least_squares_weights(const RegressionTask& task, std::string_view learner,
                                                  const double* ridge_alpha, std::string_view singular_text) {
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  const auto& w = task.weights();
  // A null pointer means every row counts once.
  NormalEquations eq = form_normal_equations(task.x(), task.y(), w ? &*w : nullptr);
  if (ridge_alpha != nullptr) {
    // The intercept (the last unknown) is never penalised; weights do not scale the penalty.
    for (std::size_t j = 0; j + 1 < eq.h; ++j) eq.at(j, j) += *ridge_alpha;
  }
  Result<std::vector<double>> beta = solve_normal_equations(std::move(eq), singular_text);
  if (!beta.ok()) {
    // A singular system is reported as an infinite-cell refusal when x holds such a cell.
    // Otherwise the solver's own singular-matrix error is returned.
    if (auto cell = infinite_cell_refusal(task.x(), kCoefficients)) return std::move(*cell);
    return beta;
  }
  if (!all_finite(beta.value())) {
    // The alpha setting is named only for ridge, since ordinary least squares has none.
    if (ridge_alpha == nullptr) return non_finite_fit(learner, task, kCoefficients);
    return non_finite_fit(learner, task, kCoefficients, {finite_setting("alpha", *ridge_alpha)});
  }
  return beta;
}

Result<TrainedModelPtr> LinearRegression::train_regress(const RegressionTask& task) const {
  TORVO_TRY_ASSIGN(std::vector<double> beta,
                   least_squares_weights(task, id(), nullptr, "Singular matrix in normal equation"));
  auto model = std::make_unique<TrainedLinearRegression>();
  model->weights = std::move(beta);
  model->feature_names = task.feature_names();
  return TrainedModelPtr(std::move(model));
}

std::unique_ptr<SerializableModel> TrainedLinearRegression::to_serializable() const {
  return std::make_unique<TrainedLinearRegression>(*this);
}

Result<std::unique_ptr<SerializableModel>> read_linear_regression_record(JsonReader& r) {
  // The order of this table fixes the field numbers that read_coefficient_field receives.
  static constexpr JsonField kFields[] = {{"weights"}, {"feature_names"}};
  auto model = std::make_unique<TrainedLinearRegression>();
  TORVO_TRY(r.read_struct("struct TrainedLinearRegression", kFields,
                          [&](std::size_t field) { return model->read_coefficient_field(r, field); }, kSurplusInSequence));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
