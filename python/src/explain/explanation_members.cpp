/*
 * Implements the Python-facing explanation methods that learner classes share. Each one holds the
 * object's borrow flag shared for the whole call and converts its arguments in parameter order, so
 * the first bad argument is the one reported. It then fetches the fitted model, which raises when
 * there is none, and checks the rows against the class spec's categorical columns. Finally it
 * passes the converted values on to shap_impl, perm_importance_impl or conformal_predict_impl. The
 * three doc strings are defined here for use by registration code.
 */
#include "explain/explanation_members.hpp"

#include <cmath>
#include <string>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "explain/conformal_predict_impl.hpp"
#include "explain/perm_importance_impl.hpp"
#include "explain/shap_impl.hpp"
#include "platform/number_text.hpp"

namespace torvo::bind {

const char* const kShapValuesDoc = "Compute SHAP values for each sample.";
const char* const kPermutationImportanceDoc = "Compute permutation importance.";
const char* const kConformalPredictDoc =
    "Split conformal prediction intervals with guaranteed (1-alpha) coverage.\n"
    "\n"
    "Args:\n"
    "    x_cal, y_cal: calibration data (held out from training)\n"
    "    x_test: features to predict on\n"
    "    alpha: miscoverage level (default 0.1 \u2192 90% coverage)\n"
    "\n"
    "Returns dict with: \"predictions\", \"lower\", \"upper\" (numpy arrays),\n"
    "\"interval_width\" (float), \"alpha\" (float).";

namespace {

// An absent value yields no names, and the bodies then generate f0, f1 and so on. A value that is
// present must convert to a list of strings, reported under feature_names.
std::optional<std::vector<std::string>> names_arg(py::handle feature_names) {
  return optional_arg(feature_names, [](py::handle v) { return arg_str_list("feature_names", v); });
}

}  // namespace

namespace detail {

py::dict shap_values(LearnerObject& obj, py::handle x, py::handle y, py::handle n_background,
                     py::handle feature_names, py::handle target_class, const LearnerClassSpec* spec) {
  // The shared borrow lasts through conversion and the whole computation, so the model read below
  // stays the same while the explanation uses it.
  SharedBorrow hold(obj.borrow);
  Matrix matrix = arg_matrix("x", x);
  const std::uint64_t background = arg_u64("n_background", n_background);
  auto names = names_arg(feature_names);
  const std::uint64_t target = arg_u64("target_class", target_class);
  const TrainedModel& model = fitted_model(obj);
  // This runs after fitted_model, so an unfitted object is reported before any categorical
  // mismatch in x.
  check_categorical_rows(spec, model, matrix);
  return shap_impl(model, obj.is_classif, std::move(matrix), y, background, std::move(names), target);
}

py::dict shap_values_regression(LearnerObject& obj, py::handle x, py::handle y, py::handle n_background,
                                py::handle feature_names, const LearnerClassSpec* spec) {
  SharedBorrow hold(obj.borrow);
  Matrix matrix = arg_matrix("x", x);
  const std::uint64_t background = arg_u64("n_background", n_background);
  auto names = names_arg(feature_names);
  const TrainedModel& model = fitted_model(obj);
  check_categorical_rows(spec, model, matrix);
  // Hard-coded false and class index 0 send the call down the regression path even when the
  // object's is_classif flag is set.
  return shap_impl(model, false, std::move(matrix), y, background, std::move(names), 0);
}

py::list permutation_importance(LearnerObject& obj, py::handle x, py::handle y, py::handle metric,
                                py::handle n_repeats, py::handle seed, py::handle feature_names,
                                const LearnerClassSpec* spec) {
  SharedBorrow hold(obj.borrow);
  Matrix matrix = arg_matrix("x", x);
  const std::string metric_name = arg_str("metric", metric);
  const std::uint64_t repeats = arg_u64("n_repeats", n_repeats);
  const std::uint64_t seed_value = arg_u64("seed", seed);
  auto names = names_arg(feature_names);
  const TrainedModel& model = fitted_model(obj);
  check_categorical_rows(spec, model, matrix);
  // The classifier flag comes from the object rather than from y, and decides how the body reads
  // the targets.
  return perm_importance_impl(model, obj.is_classif, std::move(matrix), y, metric_name, repeats, seed_value,
                              std::move(names));
}

py::dict conformal_predict(LearnerObject& obj, py::handle x_cal, py::handle y_cal, py::handle x_test,
                           py::handle alpha, const LearnerClassSpec* spec) {
  SharedBorrow hold(obj.borrow);
  Matrix calibration = arg_matrix("x_cal", x_cal);
  std::vector<double> truth = arg_f64_list("y_cal", y_cal);
  Matrix test = arg_matrix("x_test", x_test);
  const double alpha_value = arg_f64("alpha", alpha);
  const TrainedModel& model = fitted_model(obj);
  // This check runs only after every argument has been converted and the model fetched. A bad
  // argument or a missing model is therefore reported before the classifier refusal.
  if (obj.is_classif) raise_py(PyExc_RuntimeError, "conformal_predict is only available for regression models");
  // Every calibration target is checked before anything is predicted. For example, y_cal = [1.0,
  // nan] raises ValueError naming index 1.
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!std::isfinite(truth[i])) {
      raise_py(PyExc_ValueError, "y_cal contains non-finite value " + number_text(truth[i]) + " at index " +
                                     std::to_string(i) + "; calibration targets must be finite");
    }
  }
  // Both the calibration rows and the test rows pass the categorical check while the lock is still
  // held, before conformal_predict_impl releases it.
  check_categorical_rows(spec, model, calibration);
  check_categorical_rows(spec, model, test);
  return conformal_predict_impl(model, std::move(calibration), std::move(truth), std::move(test), alpha_value);
}

}  // namespace detail

}  // namespace torvo::bind
