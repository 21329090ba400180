/*
 * Turns a Python hyperparameter space into a SearchSpace, checks it against a learner type, and
 * turns sampled configurations back into Python dictionaries; the BayesianOptimizer class is built
 * on these. A space is a dict whose values are spec dicts, (low, high) number pairs or sequences
 * of choices. build_param_space converts each entry, and validate_param_space then checks the
 * names and the objective rules; space_to_grid accepts only choice lists. optimize converts its
 * arguments and builds the learner factory, the space and the measure. It then runs the search
 * over cross-validation folds with the interpreter lock released and returns best_params,
 * best_score, measure and all_results in a dict.
 */
#include "tuning.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"
#include "common/resolve_measure.hpp"
#include "common/usage_hints.hpp"
#include "learner/hist/xgboost.hpp"
#include "resample/resample.hpp"
#include "tuning/bayesian.hpp"
#include "tuning/learner_factories.hpp"

namespace torvo::bind {

namespace {

// Python's bool is a subclass of int, so py_to_param_value runs this test before its integer test;
// otherwise True would become the int 1.
bool is_bool_value(py::handle obj) {
  const std::string_view type = Py_TYPE(obj.ptr())->tp_name;
  return PyBool_Check(obj.ptr()) || type == "numpy.bool" || type == "numpy.bool_";
}

// The interpreter's float conversion, or nothing (the error cleared).
std::optional<double> try_float(py::handle obj) {
  // PyFloat_AsDouble signals failure with -1.0 and a set error, so -1.0 on its own is a valid
  // result; the error is cleared so that the caller can try another form.
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Strings pass PySequence_Check, so they are excluded; otherwise "abc" would become a choice of
// three one-character strings.
bool is_sequence(py::handle obj) { return PySequence_Check(obj.ptr()) && !PyUnicode_Check(obj.ptr()); }

ChoiceList choice_of(py::handle sequence) {
  // Copying into a new list lets any sequence type work; each item goes through py_to_param_value,
  // and its errors propagate.
  PyObject* list = PySequence_List(sequence.ptr());
  if (list == nullptr) throw py::error_already_set();
  ChoiceList choice;
  for (py::handle item : py::reinterpret_steal<py::list>(list))
    choice.values.push_back(py_to_param_value(item));
  return choice;
}

// The value under `key` of a spec dictionary; ValueError naming the key when absent.
py::object required(const py::dict& spec, const char* key, const std::string& name, const std::string& type) {
  PyObject* value = PyDict_GetItemString(spec.ptr(), key);  // borrowed
  if (value == nullptr)
    raise_py(PyExc_ValueError, "param '" + name + "' of type '" + type + "' requires '" + key + "'");
  return py::reinterpret_borrow<py::object>(value);
}

ParamDistribution from_spec_dict(const std::string& name, const py::dict& spec) {
  PyObject* type_obj = PyDict_GetItemString(spec.ptr(), "type");  // borrowed
  if (type_obj == nullptr) raise_py(PyExc_ValueError, "Missing 'type' for param '" + name + "'");
  // The "type" value selects the form and is read through to_str.
  const std::string type = to_str(type_obj);
  if (type == "choice") {
    py::object values = required(spec, "values", name, type);
    if (!is_sequence(values))
      raise_py(PyExc_TypeError, "'values' of param '" + name + "' must be a sequence, got '" +
                                    Py_TYPE(values.ptr())->tp_name + "'");
    return choice_of(values);
  }
  // The spellings "loguniform" and "log_uniform" give the same log-scale range.
  if (type == "uniform" || type == "loguniform" || type == "log_uniform") {
    const double low = to_f64(required(spec, "low", name, type));
    const double high = to_f64(required(spec, "high", name, type));
    if (type == "uniform") return UniformRange{low, high};
    return LogUniformRange{low, high};
  }
  raise_py(PyExc_ValueError, "Unknown param type: " + type);
}

// The order matters: a dict is a spec, a 2-tuple of two numbers is a uniform range, and any other
// non-string sequence is a choice list. So (0.1, 1) becomes UniformRange{0.1, 1.0}, while ("a",
// "b") and [0.1, 1] become choices.
ParamDistribution from_entry(const std::string& name, py::handle value) {
  if (PyDict_Check(value.ptr())) return from_spec_dict(name, py::reinterpret_borrow<py::dict>(value));
  if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
    const auto low = try_float(PyTuple_GET_ITEM(value.ptr(), 0));
    // The second item is tried only when the first one converts.
    const auto high = low ? try_float(PyTuple_GET_ITEM(value.ptr(), 1)) : std::nullopt;
    if (low && high) return UniformRange{*low, *high};
  }
  if (is_sequence(value)) return choice_of(value);
  raise_py(PyExc_ValueError,
           "Invalid param spec for '" + name + "'. Use dict, tuple (low, high), or list [choices]");
}

const ChoiceList* choice_entry(const SearchSpace& space, const char* name) {
  const auto it = space.find(name);
  // Null when the name is absent or when its entry is a range.
  return it == space.end() ? nullptr : std::get_if<ChoiceList>(&it->second);
}

void check_objective_rules(const SearchSpace& space) {
  const ChoiceList* objective = choice_entry(space, "objective");
  // A range under "objective" is rejected. Each choice is read through as_str, whose error is
  // raised, and it must name an objective that resolve_objective accepts.
  if (space.count("objective") != 0) {
    if (objective == nullptr)
      raise_py(PyExc_ValueError, "'objective' must be a choice list of strings, e.g. [\"squared_error\", \"huber\"]");
    for (const auto& v : objective->values) {
      const std::string_view text = unwrap(v.as_str());
      if (!resolve_objective(text, 1.0)) raise_py(PyExc_ValueError, unknown_objective_message(text));
    }
  }
  // huber_delta needs "huber" among the objective choices; with no objective entry, or with a
  // range, has_huber stays false.
  if (space.count("huber_delta") != 0) {
    bool has_huber = false;
    if (objective != nullptr)
      for (const auto& v : objective->values)
        has_huber = has_huber || (v.kind() == torvo::ParamValue::Kind::Str && v.str_value() == "huber");
    if (!has_huber)
      raise_py(PyExc_ValueError,
               "'huber_delta' only takes effect when 'objective' is tuned to include \"huber\"; add e.g. "
               "\"objective\": [\"huber\"] (or [\"squared_error\", \"huber\"]) to the param space, or remove "
               "'huber_delta' -- otherwise every trial trains the identical model and its value is ignored");
  }
}

// Names whose Float values set_param returns as Python ints, so a value drawn as a float for a
// count such as max_depth comes back as an int.
constexpr std::array<std::string_view, 10> kIntegerNames = {
    "k", "seed", "depth", "max_depth", "num_leaves", "n_features", "n_estimators", "random_state",
    "min_samples_leaf", "min_samples_split"};

// Truncated toward zero, saturating at the signed 64-bit limits; NaN gives 0.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 9223372036854775808.0 is 2^63, the first double above the int64 maximum (which no double holds
  // exactly), and casting an out-of-range double is undefined, so both ends are clamped first;
  // e.g. 1e20 gives the maximum and -3.7 gives -3.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Bools come first. Then anything with __index__ that fits in a long long becomes Int, while an
// overflowing integer such as 2**70 falls through to the float conversion. Other non-strings that
// convert to float become Float, strings become Str, and anything else raises ValueError.
torvo::ParamValue py_to_param_value(py::handle obj) {
  if (is_bool_value(obj)) return torvo::ParamValue::from_bool(PyObject_IsTrue(obj.ptr()) == 1);
  if (PyIndex_Check(obj.ptr())) {
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // An error from the conversion itself is raised; overflow alone sets no error and falls
    // through.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return torvo::ParamValue::from_int(v);
  }
  if (!PyUnicode_Check(obj.ptr()))
    if (const auto v = try_float(obj)) return torvo::ParamValue::from_float(*v);
  if (PyUnicode_Check(obj.ptr())) return torvo::ParamValue::from_str(to_str(obj));
  raise_py(PyExc_ValueError, "choice values must be bool, int, float, or str");
}

SearchSpace build_param_space(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) raise_py(PyExc_ValueError, "param_space must be a dict");
  SearchSpace space;
  // A snapshot of the items: converting a value may run Python code that changes the dictionary.
  const auto items = py::reinterpret_steal<py::list>(PyDict_Items(obj.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    // Items are (key, value) tuples; keys are read through to_str and values through from_entry.
    std::string name = to_str(PyTuple_GET_ITEM(item.ptr(), 0));
    ParamDistribution entry = from_entry(name, PyTuple_GET_ITEM(item.ptr(), 1));
    space.insert_or_assign(std::move(name), std::move(entry));
  }
  return space;
}

ConfiguredLearnerFactory make_learner_factory_or_raise(const std::string& learner_type) {
  auto factory = make_learner_factory(learner_type);
  // Raises a ValueError naming the type when the factory lookup finds nothing.
  if (!factory) raise_py(PyExc_ValueError, "Unknown learner type: " + learner_type);
  return std::move(*factory);
}

void validate_param_space(const std::string& learner_type, const SearchSpace& space) {
  // An empty space skips every check, the objective rules included.
  if (space.empty()) return;
  const auto tunable = tunable_parameters(learner_type);
  // Names are checked in sorted order, and the first one outside the learner's tunable set raises
  // a message listing that whole set.
  for (const auto& name : sorted_names(space)) {
    if (std::find(tunable.begin(), tunable.end(), name) != tunable.end()) continue;
    std::string list;
    for (std::string_view t : tunable) list += (list.empty() ? "" : ", ") + std::string(t);
    raise_py(PyExc_ValueError, "parameter '" + name + "' is not tunable for learner '" + learner_type +
                                   "'; tunable parameters are: " + list);
  }
  check_objective_rules(space);
}

// Float values under a name in kIntegerNames become Python ints by truncation, so a max_depth of
// 6.8 comes back as 6. Int, Bool and Str map to int, bool and str, and an existing key is
// replaced.
void set_param(py::dict& out, const std::string& name, const torvo::ParamValue& value) {
  py::object v;
  switch (value.kind()) {
    case torvo::ParamValue::Kind::Float: {
      const bool integer_valued =
          std::find(kIntegerNames.begin(), kIntegerNames.end(), name) != kIntegerNames.end();
      v = integer_valued ? py::object(py::int_(saturating_i64(value.float_value())))
                         : py::object(py::float_(value.float_value()));
      break;
    }
    case torvo::ParamValue::Kind::Int: v = py::int_(value.int_value()); break;
    case torvo::ParamValue::Kind::Bool: v = py::bool_(value.bool_value()); break;
    case torvo::ParamValue::Kind::Str: v = py::str(value.str_value()); break;
  }
  out[py::str(name)] = v;
}

ParamGrid space_to_grid(const SearchSpace& space) {
  ParamGrid grid;
  for (const auto& [name, entry] : space) {
    const auto* choice = std::get_if<ChoiceList>(&entry);
    // Grid search needs finite value lists, so the first range entry found raises.
    if (choice == nullptr)
      raise_py(PyExc_ValueError,
               "tuner='grid' requires every parameter to be a discrete list of values; parameter '" + name +
                   "' is a continuous range \u2014 pass it as a list (e.g. [2, 4, 8]) or switch to "
                   "tuner='random'/'bayesian'");
    grid.emplace(name, choice->values);
  }
  return grid;
}

// ---- BayesianOptimizer -------------------------------------------------------------------------

namespace {

struct BayesianOptimizerObject : ObjectState {
  // The defaults match the constructor's documented n_iter=30, n_initial=5 and seed=42.
  std::uint64_t n_iter = 30;
  std::uint64_t n_initial = 5;
  std::uint64_t seed = 42;
  BorrowFlag borrow;
};

std::unique_ptr<BayesianOptimizerObject> make_bayesian_optimizer(const py::args& args, const py::kwargs& kwargs) {
  // No argument is required; each one that is given replaces its default.
  const auto given = bind_arguments("BayesianOptimizer", {"n_iter", "n_initial", "seed"}, 0, args, kwargs);
  auto self = std::make_unique<BayesianOptimizerObject>();
  if (given[0]) self->n_iter = arg_u64("n_iter", given[0]);
  if (given[1]) self->n_initial = arg_u64("n_initial", given[1]);
  if (given[2]) self->seed = arg_u64("seed", given[2]);
  return self;
}

// The configuration as a new dictionary, names in sorted order.
py::dict configuration_dict(const Configuration& config) {
  py::dict out;
  for (const auto& name : sorted_names(config)) set_param(out, name, config.at(name));
  return out;
}

py::dict optimize(BayesianOptimizerObject& self, py::handle learner_type, py::handle param_space, py::handle x,
                  py::handle y, py::handle metric, py::handle n_folds, py::handle cv_seed) {
  // The arguments are converted before the borrow is taken, so a conversion error raises without
  // touching the object.
  const std::string type = arg_str("learner_type", learner_type);
  py::array xa = require_matrix("x", x);
  const std::string metric_name = arg_str("metric", metric);
  const std::uint64_t folds = arg_u64("n_folds", n_folds);
  const std::uint64_t split_seed = arg_u64("cv_seed", cv_seed);
  SharedBorrow hold(self.borrow);
  ConfiguredLearnerFactory factory = make_learner_factory_or_raise(type);
  SearchSpace space = build_param_space(param_space);
  validate_param_space(type, space);
  std::unique_ptr<Measure> measure = resolve_measure(metric_name);
  // The factory is copied into the callable so the search can build a learner for each
  // configuration; the object's settings are read once here.
  const BayesianOptimizer search{[factory](const Configuration& c) { return (*factory)(c); }, std::move(space),
                                 self.n_iter, self.n_initial, 0.25, 24, self.seed};
  const CrossValidation cv(folds, split_seed);
  Matrix features = to_array2(xa);
  // An immediately called lambda, so either task branch can produce the one result.
  TuneResult result = [&] {
    // An integer target is taken as class labels; anything else is taken as regression values,
    // which must be finite.
    if (is_integer(y)) {
      auto labels = extract_class_labels(y);
      const auto task = unwrap(ClassificationTask::create("bo", std::move(features), std::move(labels)));
      // Only the tuning runs without the lock; the task is built and the result unwrapped while it
      // is held.
      return unwrap(without_gil([&] {
        return with_default_metric_hint(search.tune_classif(task, cv, *measure), metric_name,
                                        "BayesianOptimizer.optimize");
      }));
    }
    auto values = to_f64_list(y);
    check_finite_target(values);
    const auto task = unwrap(RegressionTask::create("bo", std::move(features), std::move(values)));
    return unwrap(without_gil([&] { return search.tune_regress(task, cv, *measure); }));
  }();
  py::dict out;
  out["best_params"] = configuration_dict(result.best_params);
  out["best_score"] = py::float_(result.best_score);
  out["measure"] = py::str(result.measure);
  py::list trials;
  // Each trial becomes a (params dict, score) tuple, in the order that result.all_results holds
  // them.
  for (const auto& [config, score] : result.all_results) trials.append(py::make_tuple(configuration_dict(config), score));
  out["all_results"] = trials;
  return out;
}

constexpr const char* kOptimizeDoc =
    "Optimize hyperparameters using Bayesian TPE.\n\n"
    "Args:\n"
    "    learner_type: one of \"xgboost\", \"rf\", \"catboost\", \"lightgbm\", \"dt\", \"ridge\", \"knn\"\n"
    "    param_space: dict of parameter name -> spec, where a spec is a (low, high)\n"
    "        tuple (uniform), a list of values (choice), or a dict with \"type\"\n"
    "        (\"uniform\", \"log_uniform\" or \"choice\") and \"low\"/\"high\" or \"values\".\n"
    "        Names are checked against the learner type's tunable set; an unknown\n"
    "        name raises ValueError listing the valid ones. For \"xgboost\",\n"
    "        `objective` (choices \"squared_error\", \"huber\", \"poisson\") and\n"
    "        `huber_delta` are tunable too; `huber_delta` requires \"huber\" among the\n"
    "        `objective` choices (every other objective ignores it).\n"
    "    x, y: training data\n"
    "    metric: \"rmse\", \"r2\", \"accuracy\", etc.\n"
    "    n_folds: cross-validation folds\n"
    "    cv_seed: seed of the splits";

// The optimize docstring is its signature line followed by kOptimizeDoc; metric, n_folds and
// cv_seed default to "rmse", 5 and 42.
void register_bayesian_optimizer(py::module_& m) {
  define_plain_class<BayesianOptimizerObject>(m, "BayesianOptimizer", "BayesianOptimizer(n_iter=30, n_initial=5, seed=42)\n--\n\n",
                                              &make_bayesian_optimizer)
      .def("optimize", &optimize, py::arg("learner_type"), py::arg("param_space"), py::arg("x"), py::arg("y"),
           py::arg("metric") = "rmse", py::arg("n_folds") = 5, py::arg("cv_seed") = 42,
           py::doc(("optimize($self, learner_type, param_space, x, y, metric=\"rmse\", n_folds=5, cv_seed=42)\n--\n\n" +
                    std::string(kOptimizeDoc)).c_str()));
}

}  // namespace

// Registers the class under the module member name BayesianOptimizer.
TORVO_REGISTER_MEMBER(BayesianOptimizer, register_bayesian_optimizer);

}  // namespace torvo::bind
