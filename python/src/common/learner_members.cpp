/*
 * Implements the members that Python learner classes share: converting and storing
 * hyperparameters, fitting, predicting, importances, and saving and loading models. Constructor
 * arguments are converted through their ParamSpec into a Params table whose slots follow spec
 * order. fit and boosting_fit build a fresh Learner from those Params and hand the converted
 * matrix to fit_learner_cat, which picks classification or regression from y; the trained model
 * and its task flag are then stored on the object. The prediction members read that model through
 * fitted_model, which raises while no model is set. Members that reach an existing object's params
 * or model first take its borrow flag: exclusively for fit and set_params, shared for the readers.
 */
#include "common/learner_members.hpp"

#include <algorithm>
#include <deque>

#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/usage_hints.hpp"
#include "task/task.hpp"

namespace torvo::bind {

// method_doc appends this text after fit's signature block; the weights it describes reach
// validate_sample_weight in fit_learner_cat before any task is built.
const char* const kFitDoc =
    "`sample_weight`: optional per-sample\n"
    "weights, validated in the binding (length == n_samples,\n"
    "finite, >= 0, not all zero) before training; learners without\n"
    "weight support reject it with a clear ValueError.";
const char* const kGetParamsDoc = "Return constructor hyperparameters as a dict.";
const char* const kSetParamsDoc =
    "Update hyperparameters in place; unknown\nkeys raise `ValueError`. Does not affect an already-fitted model.";
const char* const kSaveDoc = "Save the fitted model to a JSON file.";
// The class's load member creates its object by calling the class with no arguments, so the new
// object's params are the spec defaults, as this text says.
const char* const kLoadDoc =
    "Load a previously saved model from a JSON file. `is_classif` must\n"
    "match how the model was originally trained -- the saved file\n"
    "carries no such flag of its own. Hyperparameters reset to the\n"
    "CONSTRUCTOR defaults (the file doesn't store them): a refit\n"
    "behaves like a fresh default-constructed learner, not like the\n"
    "(unknown) original configuration -- call `set_params` first to\n"
    "restore yours.";
// The same text, broken where the class-call classes break it.
const char* const kLoadDocClassCall =
    "Load a previously saved model from a JSON file. `is_classif`\n"
    "must match how the model was originally trained -- the saved\n"
    "file carries no such flag of its own. Hyperparameters reset\n"
    "to the CONSTRUCTOR defaults (the file doesn't store them): a\n"
    "refit behaves like a fresh default-constructed learner, not\n"
    "like the (unknown) original configuration -- call\n"
    "`set_params` first to restore yours.";
// Used only by classes whose members include kBoostingFit, through
// LearnerClassSpec::boosting_fit_doc.
const char* const kBoostingFitDoc =
    "`cat_features`: column indices to treat as categorical (native Fisher\n"
    "splits instead of numeric thresholds). `eval_set`: `(x_val, y_val)`\n"
    "held out for `early_stopping_rounds` to monitor; without it, early\n"
    "stopping watches training loss, which rarely plateaus under boosting.";
const char* const kPropertiesDocShort =
    "Declarative capability metadata as a dict (same values as\n`torvo.learner_properties(id)`).";
const char* const kPropertiesDocLong =
    "Declarative capability metadata as a dict (task support,\n"
    "weights, proba, NaN/categorical tolerance, feature importance,\n"
    "serializability), the same values as\n"
    "`torvo.learner_properties(id)`.";
const char* const kSupportsClassificationDoc = "Whether this learner can train on classification targets (integer y).";
const char* const kSupportsRegressionDoc = "Whether this learner can train on regression targets (continuous y).";
const char* const kSupportsSampleWeightDoc =
    "Whether `fit(..., sample_weight=...)` is actually consumed by\n"
    "this learner (passing weights to a non-supporting learner raises ValueError).";

namespace {
// fitted_model raises this as RuntimeError whenever the object holds no model, before predict,
// predict_proba or feature_importances_ can read one.
constexpr const char* kNotFitted = "Model not fitted. Call fit() first.";
}  // namespace

// ---- hyperparameters ---------------------------------------------------------------------------

ParamValue convert_param(const ParamSpec& spec, py::handle value) {
  const bool none = value.is_none();
  switch (spec.kind) {
    case ParamKind::U64:
      return to_u64(value);
    case ParamKind::OptionalU64:
      if (none) return std::monostate{};
      return to_u64(value);
    case ParamKind::F64:
      return to_f64(value);
    case ParamKind::OptionalF64:
      if (none) return std::monostate{};
      return to_f64(value);
    case ParamKind::Bool:
      return to_bool(value);
    case ParamKind::Str:
      return to_str(value);
    case ParamKind::OptionalStr:
      if (none) return std::monostate{};
      return to_str(value);
    case ParamKind::F64List:
      return to_f64_list(value);
    case ParamKind::U64List:
      return to_u64_list(value);
    case ParamKind::StrList:
      return to_str_list(value);
    case ParamKind::OptionalI8List:
      if (none) return std::monostate{};
      return to_i8_list(value);
    case ParamKind::F64Rows:
      return to_f64_rows(value);
  }
  // Reached only when spec.kind holds a value outside the listed enumerators, because every listed
  // case returns.
  return std::monostate{};
}

// Turns a stored value back into a Python object. monostate becomes None and scalars become int,
// float, bool or str. For the row table, each row is wrapped back into a ParamValue and recursed
// on, which lands in the generic list branch and yields a list of lists. Any other vector becomes
// a flat list of cast items.
py::object param_to_python(const ParamValue& value) {
  return std::visit(
      [](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return py::int_(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return py::float_(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(v);
        } else if constexpr (std::is_same_v<T, std::vector<std::vector<double>>>) {
          py::list out;  // new lists on every call
          for (const auto& row : v) out.append(param_to_python(row));
          return out;
        } else {
          py::list out;
          for (const auto& item : v) out.append(py::cast(item));
          return out;
        }
      },
      value);
}

// Stores a pointer to the spec list rather than a copy, so the specs must outlive the Params. Each
// slot starts at its spec's default_value, in spec order.
Params::Params(const std::vector<ParamSpec>* specs) : specs_(specs) {
  values_.reserve(specs->size());
  for (const auto& s : *specs) values_.push_back(s.default_value);
}

// Searches the specs linearly by name; the matching index selects the value slot, because both
// vectors share spec order. A name missing from the specs throws InternalFailure.
const ParamValue& Params::get(std::string_view name) const {
  for (std::size_t i = 0; i < specs_->size(); ++i)
    if ((*specs_)[i].name == name) return values_[i];
  throw InternalFailure("unknown hyperparameter " + std::string(name));
}

// monostate means unset here and in the three accessors below. Any other alternative is read with
// std::get, which throws std::bad_variant_access if the slot holds a different kind from the one
// asked for.
std::optional<std::uint64_t> Params::optional_u64(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::uint64_t>(v);
}

std::optional<double> Params::optional_f64(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<double>(v);
}

std::optional<std::vector<std::int8_t>> Params::optional_i8_list(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::vector<std::int8_t>>(v);
}

std::optional<std::string> Params::optional_str(std::string_view name) const {
  const auto& v = get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

// ---- shared routines -------------------------------------------------------------------------

FitOutcome fit_learner_cat(const Learner& learner, Matrix x, py::handle y,
                           const std::optional<std::vector<std::size_t>>& categorical_features,
                           std::optional<std::vector<double>> sample_weight) {
  // Weights are checked against the row count while x is still here, before the matrix is moved
  // into a task.
  if (sample_weight) validate_sample_weight(*sample_weight, x.rows());
  // Checked category codes index the learner's tables: a copy keeps them as checked.
  if (x.is_borrowed() && categorical_features && !categorical_features->empty()) x = Matrix(x);
  // The task kind comes from y alone: a y that is_integer accepts trains a classifier, anything
  // else trains a regressor.
  check_target_form(y);
  const bool classif = is_integer(y);
  // Works on either task type. It attaches the categorical columns whenever they are given, even
  // as an empty list, and then moves the weights in; because sample_weight is moved out, finish
  // may run at most once.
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
    // Labels were fully extracted from y before this point, so only the train call runs without
    // the interpreter lock. with_target_kind_hint receives true on this branch and false on the
    // regression branch.
    out.model = unwrap(with_target_kind_hint(without_gil([&] { return learner.train_classif(task); }), learner, true));
  } else {
    auto values = target_arg([&] { return to_f64_list(y); });
    // The converted values are checked for finiteness before any task is built from them.
    check_finite_target(values);
    auto task = finish(unwrap(RegressionTask::create("py", std::move(x), std::move(values))));
    out.model = unwrap(with_target_kind_hint(without_gil([&] { return learner.train_regress(task); }), learner, false));
  }
  return out;
}

// Returns without checking when there is no spec, no categorical_columns function, or any listed
// column at or past x.cols(). For example, columns {0, 3} against a 3-column matrix skip the check
// entirely.
void check_categorical_rows(const LearnerClassSpec* spec, const TrainedModel& model, Matrix& x) {
  if (spec == nullptr || !spec->categorical_columns) return;
  const std::vector<std::size_t> columns = spec->categorical_columns(model);
  const bool fits = std::all_of(columns.begin(), columns.end(), [&](std::size_t c) { return c < x.cols(); });
  if (!fits) return;
  // An empty column list neither copies the matrix nor has any code to refuse.
  if (x.is_borrowed() && !columns.empty()) x = Matrix(x);
  if (auto e = check_categorical_codes(x, columns)) torvo_err(*e);
}

namespace {
// Converts x to a Matrix, checks the categorical codes against the model's columns, then predicts
// without the interpreter lock. labels_only selects predict_labels for predict_values;
// predict_proba_values needs the full predict because it reads the probabilities.
Prediction run_predict(const TrainedModel& model, const py::array& x, const LearnerClassSpec* spec,
                       bool labels_only = false) {
  Matrix m = to_array2(x);
  check_categorical_rows(spec, model, m);
  return unwrap(without_gil([&] { return labels_only ? model.predict_labels(m) : model.predict(m); }));
}
}  // namespace

py::array_t<double> predict_values(const TrainedModel& model, const py::array& x, const LearnerClassSpec* spec) {
  Prediction p = run_predict(model, x, spec, /*labels_only=*/true);
  // Classification labels are copied into doubles, so both task kinds return a float64 array.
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
  // Raises when the model produced a regression prediction, or a classification prediction that
  // carries no probabilities.
  if (c == nullptr || !c->probabilities) {
    // A class that also trains classifiers got a float y: say how to ask for a classifier.
    const bool hint = c == nullptr && spec != nullptr && spec->capabilities.supports_classification;
    raise_py(PyExc_RuntimeError, std::string("No probabilities available") + (hint ? kRegressorProbaHint : ""));
  }
  // Rows are as wide as the first row: without rows there are no columns either.
  if (c->probabilities->rows() == 0) return py::array_t<double>(std::vector<py::ssize_t>{0, 0});
  return to_numpy(std::move(*c->probabilities));
}

// One key per capability field, named after that field: eight keys in all.
py::dict properties_to_dict(const LearnerCapabilities& caps) {
  py::dict d;
  d["supports_classification"] = caps.supports_classification;
  d["supports_regression"] = caps.supports_regression;
  d["supports_weights"] = caps.supports_weights;
  d["supports_proba"] = caps.supports_proba;
  d["supports_nan"] = caps.supports_nan;
  d["supports_categorical"] = caps.supports_categorical;
  d["provides_feature_importance"] = caps.provides_feature_importance;
  d["serializable"] = caps.serializable;
  return d;
}

// arg_matrix is called only for the TypeError it raises. On success the result is the caller's own
// array object under a new reference, not a copy.
py::array require_matrix(const char* name, py::handle x) {
  if (!is_float64_matrix(x)) arg_matrix(name, x);  // raises the framed TypeError
  return py::reinterpret_borrow<py::array>(x);
}

// The reference stays valid only while the caller keeps the object borrowed, because fit replaces
// obj.model under an exclusive hold.
const TrainedModel& fitted_model(const LearnerObject& obj) {
  if (!obj.model) raise_py(PyExc_RuntimeError, kNotFitted);
  return *obj.model;
}

// Returns None when the model offers no importances; otherwise a list of (name, value) tuples in
// the model's order.
py::object importances_to_python(const TrainedModel& model) {
  auto list = model.feature_importance();
  if (!list) return py::none();
  py::list out;
  for (const auto& [name, value] : *list) out.append(py::make_tuple(py::str(name), py::float_(value)));
  return out;
}

// ---- members -----------------------------------------------------------------------------------

namespace detail {

// A deque leaves existing elements in place when pushing at the back, so references from earlier
// calls stay valid as more classes are declared; a vector could move them.
const LearnerClassSpec& keep(LearnerClassSpec spec) {
  // Never destroyed: the class's members point at their declaration for the life of the process.
  static auto* kept = new std::deque<LearnerClassSpec>();
  kept->push_back(std::move(spec));
  return kept->back();
}

// Builds the text-signature block CPython parses: name and signature, a "--" line, a blank line,
// then the text. For example, "Tree" with "(max_depth=10)" gives "Tree(max_depth=10)\n--\n\n"
// followed by the docstring.
std::string class_doc(const LearnerClassSpec& spec) {
  return spec.name + spec.class_signature + "\n--\n\n" + spec.class_doc;
}

std::string method_doc(const char* signature, const char* text) {
  return std::string(signature) + "\n--\n\n" + text;
}

// bind_arguments matches positional and keyword arguments to the parameter names in spec order. A
// slot left empty keeps its default. Each given value is converted through arg, which receives the
// parameter's name.
Params bind_constructor(const LearnerClassSpec& spec, const py::args& args, const py::kwargs& kwargs) {
  const auto& ps = spec.params;
  std::vector<std::string> names;
  names.reserve(ps.size());
  for (const auto& p : ps) names.push_back(p.name);
  const std::vector<py::handle> given = bind_arguments(spec.name, names, spec.n_required, args, kwargs);
  Params params(&ps);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (!given[i]) continue;
    params.set(i, arg(ps[i].name.c_str(), [&] { return convert_param(ps[i], given[i]); }));
  }
  // Checks see the whole converted call: a later argument that does not convert is reported first.
  for (std::size_t i = 0; i < ps.size(); ++i)
    if (given[i] && ps[i].check) ps[i].check(params.values()[i], CheckStage::Construction);
  return params;
}

// The object arrives const, so the shared hold is taken through a const_cast. The dict follows
// spec order and holds every parameter, whether given or defaulted.
py::dict get_params(const LearnerClassSpec& spec, const LearnerObject& obj) {
  SharedBorrow hold(const_cast<BorrowFlag&>(obj.borrow));
  py::dict d;
  for (std::size_t i = 0; i < spec.params.size(); ++i)
    d[py::str(spec.params[i].name)] = param_to_python(obj.params.values()[i]);
  return d;
}

// Keys are handled in kwargs order, and each value is stored as soon as it converts and passes its
// check. A failing later key therefore raises after earlier keys have already changed the object;
// for example, a valid first key followed by an unknown one leaves the first value set.
void set_params(const LearnerClassSpec& spec, LearnerObject& obj, const py::kwargs& kwargs) {
  ExclusiveBorrow hold(obj.borrow);
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    std::size_t i = 0;
    while (i < spec.params.size() && spec.params[i].name != key) ++i;
    if (i == spec.params.size())
      raise_py(PyExc_ValueError, "invalid parameter '" + key + "' for this estimator");
    ParamValue v = arg(key.c_str(), [&] { return convert_param(spec.params[i], item.second); });
    if (spec.params[i].check) spec.params[i].check(v, CheckStage::SetParams);
    obj.params.set(i, std::move(v));
  }
}

// x and sample_weight are converted before the object is held, so a bad argument is reported
// first. Every fit builds a new learner from the current params. The model and task flag are
// replaced only after training returns, so a fit that raises leaves the previous model and flag in
// place.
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
  if (!PyTuple_Check(obj.ptr()))
    raise_py(PyExc_TypeError, std::string("expected a tuple, got ") + Py_TYPE(obj.ptr())->tp_name);
  auto t = py::reinterpret_borrow<py::tuple>(obj);
  if (t.size() != 2) raise_py(PyExc_ValueError, "expected a tuple of length 2, got length " + std::to_string(t.size()));
  if (!is_float64_matrix(t[0])) (void)to_matrix(t[0]);  // raises the matrix conversion's TypeError
  return {py::reinterpret_borrow<py::object>(t[0]), py::reinterpret_borrow<py::object>(t[1])};
}
}  // namespace

// Follows fit's order: cat_features, eval_set, early_stopping_rounds and sample_weight are
// converted in parameter order before the hold, so the first bad one is reported. An
// early_stopping_rounds of None stays 0. Under the exclusive hold, the eval pair is parsed and
// apply_fit_options configures the fresh learner before training.
void boosting_fit(const LearnerClassSpec& spec, LearnerObject& obj, py::handle x, py::handle y,
                  py::handle cat_features, py::handle eval_set, py::handle early_stopping_rounds,
                  py::handle sample_weight) {
  py::array xa = require_matrix("x", x);
  std::optional<std::vector<std::size_t>> cats;
  if (!cat_features.is_none()) {
    const auto list = arg_u64_list("cat_features", cat_features);
    // The u64 indices are converted element by element into size_t column indices.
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
  // parse_eval_set runs under the hold and through arg named "eval_set", so y_val is first
  // converted here.
  spec.apply_fit_options(*learner, arg("eval_set", [&] { return parse_eval_set(eval_pair); }), rounds);
  FitOutcome out = fit_learner_cat(*learner, to_array2(xa), y, cats, std::move(weights));
  obj.model = std::move(out.model);
  obj.is_classif = out.is_classif;
}

// x is checked before the shared hold. Passing spec lets check_categorical_rows refuse the codes
// that fit would refuse.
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

// Whichever order hold_first picks, the shared hold lasts through save_model. An unfitted object
// passes a null model pointer on to save_model.
void save(LearnerObject& obj, py::handle path, bool hold_first) {
  std::optional<SharedBorrow> hold;
  if (hold_first) hold.emplace(obj.borrow);
  const std::string p = arg_str("path", path);
  if (!hold_first) hold.emplace(obj.borrow);
  save_model(obj.model.get(), p);
}

// The record kind is classif_record_kind only when is_classif is true and that kind is non-empty;
// otherwise it is record_kind. A class with an empty classif_record_kind therefore loads the same
// kind under either flag. The flag is returned with the model for the new object.
std::pair<TrainedModelPtr, bool> load(const LearnerClassSpec& spec, py::handle path, py::handle is_classif) {
  const std::string p = arg_str("path", path);
  const bool flag = arg_bool("is_classif", is_classif);
  const std::string& kind = flag && !spec.classif_record_kind.empty() ? spec.classif_record_kind : spec.record_kind;
  return {load_model_checked(p, kind), flag};
}

}  // namespace detail

}  // namespace torvo::bind
