/*
 * Trains the three penalised regressors and reads and writes their shared model. Ridge goes
 * through the least-squares solver with alpha on the feature diagonal, while ElasticNet and Lasso
 * both go through coordinate descent, Lasso as the case l1_ratio = 1. Each path ends in
 * regularized_model, which fills one TrainedRegularizedRegression with the coefficients, the
 * task's feature names and the learner's id.
 */
#include "learner/linear/regularized.hpp"

#include <utility>

#include "learner/finite_fit.hpp"
#include "learner/linear/coordinate_descent.hpp"
#include "learner/linear/linear_regression.hpp"
#include "learner/nan_guard.hpp"
#include "serialize/json_writer.hpp"

namespace torvo {

namespace {

// Shared by all three learners, so their models differ only in coefficients and learner_id.
TrainedModelPtr regularized_model(std::vector<double> beta, const RegressionTask& task, std::string_view id) {
  auto model = std::make_unique<TrainedRegularizedRegression>();
  model->weights = std::move(beta);
  model->feature_names = task.feature_names();
  model->learner_id = std::string(id);
  return model;
}

// `driving` names the settings that reach the coefficients, for the refusal of non-finite ones.
Result<TrainedModelPtr> train_by_descent(const RegressionTask& task, const DescentSettings& settings,
                                         std::string_view id, std::initializer_list<FitSetting> driving) {
  // A NaN feature is refused before any descent runs; absent weights reach the solver as a null
  // pointer.
  if (auto nan = find_nan(task.x())) return std::move(*nan);
  const auto& w = task.weights();
  DescentResult fit = coordinate_descent(task.x(), task.y(), w ? &*w : nullptr, settings);
  if (!all_finite(fit.beta)) return non_finite_fit(id, task, "coefficients", driving);
  return regularized_model(std::move(fit.beta), task, id);
}

}  // namespace

Result<TrainedModelPtr> ElasticNet::train_regress(const RegressionTask& task) const {
  return train_by_descent(task, DescentSettings{alpha, l1_ratio, tol, max_iter}, id(),
                          {finite_setting("alpha", alpha), finite_setting("l1_ratio", l1_ratio)});
}

Result<TrainedModelPtr> Lasso::train_regress(const RegressionTask& task) const {
  // Only alpha is named as a cause of non-finite coefficients, since l1_ratio is fixed at 1.0
  // here.
  return train_by_descent(task, DescentSettings{alpha, 1.0, tol, max_iter}, id(), {finite_setting("alpha", alpha)});
}

Result<TrainedModelPtr> Ridge::train_regress(const RegressionTask& task) const {
  // Passing &alpha asks for alpha on the feature diagonal; any failure of the solve is returned as
  // it is.
  TORVO_TRY_ASSIGN(std::vector<double> beta, least_squares_weights(task, id(), &alpha, "Singular matrix in Ridge"));
  return regularized_model(std::move(beta), task, id());
}

void TrainedRegularizedRegression::write_fields(JsonWriter& w) const {
  write_coefficients(w);
  w.key("learner_id");
  w.write_string(learner_id);
}

std::unique_ptr<SerializableModel> TrainedRegularizedRegression::to_serializable() const {
  return std::make_unique<TrainedRegularizedRegression>(*this);
}

Result<std::unique_ptr<SerializableModel>> read_regularized_regression_record(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"weights"}, {"feature_names"}, {"learner_id"}};
  auto model = std::make_unique<TrainedRegularizedRegression>();
  TORVO_TRY(r.read_struct("struct TrainedRegularizedRegression", kFields, [&](std::size_t field) -> Status {
    // Fields 0 and 1, weights and feature_names, go to the reader shared with the other linear
    // models; field 2 is learner_id, stored as read.
    if (field < 2) return model->read_coefficient_field(r, field);
    TORVO_TRY_ASSIGN(model->learner_id, r.read_string());
    return ok_status();
  }, kSurplusInSequence));
  return std::unique_ptr<SerializableModel>(std::move(model));
}

}  // namespace torvo
