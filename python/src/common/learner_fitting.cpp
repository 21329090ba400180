/*
 * Fits and predicts for learner objects seen from Python. detail::fit and detail::boosting_fit
 * first convert every argument, each under its own argument frame. They then take an exclusive
 * hold on the object's borrow, build a learner from its params and pass the matrix and y to
 * fit_learner_cat. That function picks classification or regression from y and trains with the
 * interpreter lock released. predict, predict_proba and feature_importances take a shared hold and
 * read the fitted model. Core errors reach Python through unwrap.
 */
#include "common/learner_fitting.hpp"

#include <algorithm>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "common/usage_hints.hpp"
#include "task/task.hpp"

namespace torvo::bind {

const char* const kFitDoc =
    "`sample_weight`: optional per-sample\n"
    "weights, validated in the binding (length == n_samples,\n"
    "finite, >= 0, not all zero) before training; learners without\n"
    "weight support reject it with a clear ValueError.";
const char* const kBoostingFitDoc =
    "`cat_features`: column indices to treat as categorical (native Fisher\n"
    "splits instead of numeric thresholds). `eval_set`: `(x_val, y_val)`\n"
    "held out for `early_stopping_rounds` to monitor; without it, early\n"
    "stopping watches training loss, which rarely plateaus under boosting.";

// Weights are checked against the row count before anything else. The form of y is checked before
// is_integer chooses the task kind, so a two-dimensional y is refused as a shape error rather than
// read as labels.
FitOutcome fit_learner_cat(const Learner& learner, Matrix x, py::handle y,
                           const std::optional<std::vector<std::size_t>>& categorical_features,
                           std::optional<std::vector<double>> sample_weight) {
  if (sample_weight) validate_sample_weight(*sample_weight, x.rows());
  // Checked category codes index the learner's tables: a copy keeps them as checked.
  if (x.is_borrowed() && categorical_features && !categorical_features->empty()) x = Matrix(x);
  check_target_form(y);
  const bool classif = is_integer(y);
  // Generic over both task types; the categorical columns are applied before the weights, and a
  // bad column index is raised by unwrap.
  auto finish = [&](auto task) {
    if (categorical_features) task = unwrap(with_categorical_features(std::move(task), *categorical_features));
    if (sample_weight) task = with_weights(std::move(task), std::move(*sample_weight));
    return task;
  };
  FitOutcome out;
  out.is_classif = classif;
  if (classif) {
    // A regression-only learner given integers was meant a regression target: its refusal of a
    // negative label says how to pass one.
    const std::string_view hint = regression_only(learner) ? kIntegerTargetHint : "";
    auto labels = target_arg([&] { return extract_class_labels(y, hint); });
    auto task = finish(unwrap(ClassificationTask::create("py", std::move(x), std::move(labels))));
    // without_gil gives the lock back when the lambda returns, so any error raised by unwrap is
    // raised with the lock held.
    out.model = unwrap(with_target_kind_hint(without_gil([&] { return learner.train_classif(task); }), learner, true));
  } else {
    auto values = target_arg([&] { return to_f64_list(y); });
    // A NaN or infinite target is refused here, before a task is built from it.
    check_finite_target(values);
    auto task = finish(unwrap(RegressionTask::create("py", std::move(x), std::move(values))));
    out.model = unwrap(with_target_kind_hint(without_gil([&] { return learner.train_regress(task); }), learner, false));
  }
  return out;
}

// Returns without checking when there is no spec or no categorical_columns function. It also
// returns when any column is outside x: columns {0, 5} against a three-column x check nothing. A
// borrowed matrix is copied so that the codes checked are the codes predicted on.
void check_categorical_rows(const LearnerClassSpec* spec, const TrainedModel& model, Matrix& x) {
  if (spec == nullptr || !spec->categorical_columns) return;
  const std::vector<std::size_t> columns = spec->categorical_columns(model);
  const bool fits = std::all_of(columns.begin(), columns.end(), [&](std::size_t c) { return c < x.cols(); });
  if (!fits) return;
  if (x.is_borrowed() && !columns.empty()) x = Matrix(x);
  if (auto e = check_categorical_codes(x, columns)) torvo_err(*e);
}

namespace {
// labels_only selects predict_labels; otherwise the full prediction may carry probabilities.
Prediction run_predict(const TrainedModel& model, const py::array& x, const LearnerClassSpec* spec,
                       bool labels_only = false) {
  Matrix m = to_array2(x);
  check_categorical_rows(spec, model, m);
  return unwrap(without_gil([&] { return labels_only ? model.predict_labels(m) : model.predict(m); }));
}
}  // namespace

// Class labels are widened into a new double vector that is then moved out. The regression values
// come from an lvalue, so the copying to_numpy overload is used.
py::array_t<double> predict_values(const TrainedModel& model, const py::array& x, const LearnerClassSpec* spec) {
  Prediction p = run_predict(model, x, spec, /*labels_only=*/true);
  if (auto* c = std::get_if<ClassificationPrediction>(&p)) {
    std::vector<double> labels(c->predicted.begin(), c->predicted.end());
    return to_numpy(std::move(labels));
  }
  return to_numpy(std::get<RegressionPrediction>(p).predicted);
}

py::array_t<double> predict_proba_values(const TrainedModel& model, const py::array& x,
                                         const LearnerClassSpec* spec) {
  Prediction p = run_predict(model, x, spec);
  auto* c = std::get_if<ClassificationPrediction>(&p);
  // This covers a regression prediction as well as a classification prediction without
  // probabilities.
  if (c == nullptr || !c->probabilities) {
    // A class that also trains classifiers got a float y: say how to ask for a classifier.
    const bool hint = c == nullptr && spec != nullptr && spec->capabilities.supports_classification;
    raise_py(PyExc_RuntimeError, std::string("No probabilities available") + (hint ? kRegressorProbaHint : ""));
  }
  return to_numpy(std::move(*c->probabilities));
}

// On success, the caller's own array is returned without a copy; it is read into a Matrix later,
// by to_array2.
py::array require_matrix(const char* name, py::handle x) {
  if (!is_float64_matrix(x)) arg_matrix(name, x);  // raises the framed TypeError
  return py::reinterpret_borrow<py::array>(x);
}

// None when the model reports no importances; otherwise a list of (name, value) tuples in the
// model's order.
py::object importances_to_python(const TrainedModel& model) {
  auto list = model.feature_importance();
  if (!list) return py::none();
  py::list out;
  for (const auto& [name, value] : *list) out.append(py::make_tuple(py::str(name), py::float_(value)));
  return out;
}

namespace detail {

// Every argument is converted before the hold is taken, and model and is_classif are assigned only
// after training returns. A failed conversion or fit therefore leaves the object's fitted state as
// it was.
void fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y, py::handle sample_weight) {
  py::array xa = require_matrix("x", x);
  std::optional<std::vector<double>> weights;
  if (!sample_weight.is_none()) weights = arg_f64_list("sample_weight", sample_weight);
  ExclusiveBorrow hold(obj.borrow);
  std::unique_ptr<Learner> learner = spec.make_learner(obj.params);
  FitOutcome out = fit_learner_cat(*learner, to_array2(xa), y, std::nullopt, std::move(weights));
  obj.model = std::move(out.model);
  obj.is_classif = out.is_classif;
}

namespace {
// A tuple of exactly two items, the first a two-dimensional float64 array; y_val is converted later.
std::pair<py::object, py::object> to_eval_pair(py::handle obj) {
  // The message names the Python type, for example "expected a tuple, got list".
  if (!PyTuple_Check(obj.ptr()))
    raise_py(PyExc_TypeError, std::string("expected a tuple, got ") + Py_TYPE(obj.ptr())->tp_name);
  auto t = py::reinterpret_borrow<py::tuple>(obj);
  if (t.size() != 2) raise_py(PyExc_ValueError, "expected a tuple of length 2, got length " + std::to_string(t.size()));
  if (!is_float64_matrix(t[0])) (void)to_matrix(t[0]);  // raises the matrix conversion's TypeError
  return {py::reinterpret_borrow<py::object>(t[0]), py::reinterpret_borrow<py::object>(t[1])};
}
}  // namespace

// cat_features arrive as unsigned 64-bit integers and are copied into size_t indices. A None
// early_stopping_rounds leaves rounds at 0.
void boosting_fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y,
                  py::handle cat_features, py::handle eval_set, py::handle early_stopping_rounds,
                  py::handle sample_weight) {
  py::array xa = require_matrix("x", x);
  std::optional<std::vector<std::size_t>> cats;
  if (!cat_features.is_none()) {
    const auto list = arg_u64_list("cat_features", cat_features);
    cats.emplace(list.begin(), list.end());
  }
  std::optional<std::pair<py::object, py::object>> eval_pair;
  if (!eval_set.is_none()) eval_pair = arg("eval_set", [&] { return to_eval_pair(eval_set); });
  std::uint64_t rounds = 0;
  if (!early_stopping_rounds.is_none()) rounds = arg_u64("early_stopping_rounds", early_stopping_rounds);
  std::optional<std::vector<double>> weights;
  if (!sample_weight.is_none()) weights = arg_f64_list("sample_weight", sample_weight);
  ExclusiveBorrow hold(obj.borrow);
  std::unique_ptr<Learner> learner = spec.make_learner(obj.params);
  // The (x_val, y_val) pair is parsed only now, under the hold, and its errors are still framed as
  // argument 'eval_set'.
  spec.apply_fit_options(*learner, arg("eval_set", [&] { return parse_eval_set(eval_pair); }), rounds);
  FitOutcome out = fit_learner_cat(*learner, to_array2(xa), y, cats, std::move(weights));
  obj.model = std::move(out.model);
  obj.is_classif = out.is_classif;
}

// x is checked before the shared hold is taken, so a malformed argument fails without touching the
// borrow.
py::array_t<double> predict(LearnerObject& obj, py::handle x, const LearnerClassSpec* spec) {
  py::array xa = require_matrix("x", x);
  SharedBorrow hold(obj.borrow);
  return predict_values(fitted_model(obj), xa, spec);
}

py::array_t<double> predict_proba(LearnerObject& obj, py::handle x, const LearnerClassSpec* spec) {
  py::array xa = require_matrix("x", x);
  SharedBorrow hold(obj.borrow);
  return predict_proba_values(fitted_model(obj), xa, spec);
}

py::object feature_importances(LearnerObject& obj) {
  SharedBorrow hold(obj.borrow);
  return importances_to_python(fitted_model(obj));
}

}  // namespace detail

}  // namespace torvo::bind
