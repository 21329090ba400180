// The AutoTuner class: tunes a base learner's hyperparameters over a Python search space by inner
// cross-validation, refits the winner on all rows, and then predicts with it. The search space is
// kept as the caller's very object and converted anew at every fit.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"
#include "common/resolve_measure.hpp"
#include "common/usage_hints.hpp"
#include "tuning.hpp"
#include "tuning/auto_tuner.hpp"

namespace torvo::bind {

namespace {

// The RuntimeError text tuned() raises before any successful fit.
constexpr const char* kNotFitted = "Model not fitted. Call fit() first.";

// Positional order of the constructor; make_auto_tuner reads given by these indices, and the first
// two are required.
const std::vector<std::string> kParamNames = {"learner", "param_space", "tuner", "n_iter", "n_initial",
                                              "eta",     "cv",          "metric", "seed"};

// The shared learner state holds the refitted TrainedAutoTuner as its model, so predict,
// predict_proba, feature_importances_ and save are the shared members' bodies.
struct AutoTunerObject : LearnerObject {
  std::string learner;
  // Held as the caller's object and not checked here; a bad space surfaces only when fit converts
  // it.
  py::object param_space;
  std::string tuner = "random";
  std::uint64_t n_iter = 20;
  std::uint64_t n_initial = 5;
  std::uint64_t eta = 3;
  std::uint64_t cv = 5;
  std::string metric = "rmse";
  std::uint64_t seed = 42;

  // Raises when no model is set; the cast relies on fit storing the model that TuningRun's
  // training produces.
  const TrainedAutoTuner& tuned() const {
    if (!model) raise_py(PyExc_RuntimeError, kNotFitted);
    return static_cast<const TrainedAutoTuner&>(*model);
  }
};

bool is_known_tuner(const std::string& t) {
  // "bo" and "hb" are accepted as aliases of bayesian and hyperband, though the error text lists
  // only the full names.
  return t == "grid" || t == "random" || t == "bayesian" || t == "bo" || t == "hyperband" || t == "hb";
}

void check_tuner(const std::string& t) {
  if (!is_known_tuner(t))
    raise_py(PyExc_ValueError, "unknown tuner '" + t + "'; valid tuners: grid, random, bayesian, hyperband");
}

// Stores one setting of set_params by name (a conversion error names the key);
// false for a name that is no setting.
bool apply_setting(AutoTunerObject& self, const std::string& key, py::handle value) {
  if (key == "learner") {
    std::string text = arg_str(key.c_str(), value);
    // The factory is built only to check the name; it is discarded, and the field changes only if
    // the check passes.
    make_learner_factory_or_raise(text);
    self.learner = std::move(text);
  } else if (key == "param_space") {
    self.param_space = py::reinterpret_borrow<py::object>(value);
  } else if (key == "tuner") {
    std::string text = arg_str(key.c_str(), value);
    check_tuner(text);
    self.tuner = std::move(text);
  } else if (key == "metric") {
    // Not checked here; resolve_measure meets the name only at fit.
    self.metric = arg_str(key.c_str(), value);
  } else if (key == "n_iter") {
    self.n_iter = arg_u64(key.c_str(), value);
  } else if (key == "n_initial") {
    self.n_initial = arg_u64(key.c_str(), value);
  } else if (key == "eta") {
    self.eta = arg_u64(key.c_str(), value);
  } else if (key == "cv") {
    self.cv = arg_u64(key.c_str(), value);
  } else if (key == "seed") {
    self.seed = arg_u64(key.c_str(), value);
  } else {
    // No field changes for an unknown key; set_params turns this into a ValueError.
    return false;
  }
  return true;
}

// Argument slots left empty keep the field defaults, for example tuner "random" and n_iter 20.
std::unique_ptr<AutoTunerObject> make_auto_tuner(const py::args& args, const py::kwargs& kwargs) {
  const auto given = bind_arguments("AutoTuner", kParamNames, 2, args, kwargs);
  auto self = std::make_unique<AutoTunerObject>();
  // Every argument is converted before any is checked; the learner is checked before the tuner.
  self->learner = arg_str("learner", given[0]);
  self->param_space = py::reinterpret_borrow<py::object>(given[1]);
  if (given[2]) self->tuner = arg_str("tuner", given[2]);
  if (given[3]) self->n_iter = arg_u64("n_iter", given[3]);
  if (given[4]) self->n_initial = arg_u64("n_initial", given[4]);
  if (given[5]) self->eta = arg_u64("eta", given[5]);
  if (given[6]) self->cv = arg_u64("cv", given[6]);
  if (given[7]) self->metric = arg_str("metric", given[7]);
  if (given[8]) self->seed = arg_u64("seed", given[8]);
  // A bad learner is reported before a bad tuner, and only after every conversion has succeeded.
  make_learner_factory_or_raise(self->learner);
  check_tuner(self->tuner);
  return self;
}

// Each tuner takes only some settings: grid ignores n_iter, n_initial, eta and cv; random uses
// n_iter; bayesian n_iter and n_initial; hyperband cv and eta, so with cv=5 and eta=3 its budget
// tops out at 5 folds.
TunerSpec tuner_spec(const AutoTunerObject& self, SearchSpace space) {
  const std::string& t = self.tuner;
  check_tuner(t);
  if (t == "grid") return {TunerSpec::Grid{space_to_grid(space)}};
  if (t == "random") return {TunerSpec::Random{self.n_iter, std::move(space)}};
  if (t == "bayesian" || t == "bo") return {TunerSpec::Bayesian{self.n_iter, self.n_initial, std::move(space)}};
  // Hyperband's largest resource is the fold count.
  return {TunerSpec::Hyperband{self.cv, self.eta, std::move(space)}};
}

// Runs the tuner through the shared fit routine, which builds the task from y and the weights and
// releases the interpreter lock around the run.
class TuningRun final : public Learner {
 public:
  // Keeps a reference to the tuner and a view of the metric; in fit both outlive the run, since
  // core and self.metric live through the call.
  TuningRun(const AutoTuner& tuner, std::string_view metric) : tuner_(tuner), metric_(metric) {}
  std::string_view id() const override { return "auto_tuner"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask& task) const override {
    // Classification errors pass through with_default_metric_hint with the metric name; regression
    // errors are returned as they are.
    TORVO_TRY_ASSIGN(auto model, with_default_metric_hint(tuner_.fit_classif(task), metric_, "AutoTuner"));
    return TrainedModelPtr(std::move(model));
  }
  Result<TrainedModelPtr> train_regress(const RegressionTask& task) const override {
    TORVO_TRY_ASSIGN(auto model, tuner_.fit_regress(task));
    return TrainedModelPtr(std::move(model));
  }
  LearnerCapabilities properties() const override { return {}; }

 private:
  const AutoTuner& tuner_;
  std::string_view metric_;
};

// Everything is rebuilt from the stored settings at each fit; self.model is replaced only at the
// end, so an error anywhere earlier leaves any previous model in place.
void fit(AutoTunerObject& self, py::handle x, py::handle y, py::handle sample_weight) {
  py::array xa = require_matrix("x", x);
  std::optional<std::vector<double>> weights;
  // None means no weights; otherwise they are checked against the row count once the matrix is
  // built.
  if (!sample_weight.is_none()) weights = arg_f64_list("sample_weight", sample_weight);
  // Held for the rest of the fit, so members taking a shared borrow cannot run on this object
  // meanwhile.
  ExclusiveBorrow hold(self.borrow);
  Matrix features = to_array2(xa);
  if (weights) validate_sample_weight(*weights, features.rows());
  ConfiguredLearnerFactory factory = make_learner_factory_or_raise(self.learner);
  SearchSpace space = arg("param_space", [&] { return build_param_space(self.param_space); });
  validate_param_space(self.learner, space);
  TunerSpec spec = tuner_spec(self, std::move(space));
  std::unique_ptr<Measure> measure = resolve_measure(self.metric);
  // The same seed drives the cross-validation folds and the tuner.
  const AutoTuner core(std::move(spec), std::move(factory), std::make_unique<CrossValidation>(self.cv, self.seed),
                       std::move(measure), self.seed);
  FitOutcome out = fit_learner_cat(TuningRun(core, self.metric), std::move(features), y, std::nullopt, std::move(weights));
  self.model = std::move(out.model);
  self.is_classif = out.is_classif;
}

// param_space is returned as the stored object itself, not a converted copy.
py::dict get_params(AutoTunerObject& self) {
  SharedBorrow hold(self.borrow);
  py::dict d;
  d["learner"] = py::str(self.learner);
  d["param_space"] = self.param_space;
  d["tuner"] = py::str(self.tuner);
  d["n_iter"] = py::int_(self.n_iter);
  d["n_initial"] = py::int_(self.n_initial);
  d["eta"] = py::int_(self.eta);
  d["cv"] = py::int_(self.cv);
  d["metric"] = py::str(self.metric);
  d["seed"] = py::int_(self.seed);
  return d;
}

// Keys are applied one at a time in keyword order; an invalid key raises after earlier keys have
// already been stored.
void set_params(AutoTunerObject& self, const py::kwargs& kwargs) {
  ExclusiveBorrow hold(self.borrow);
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    if (!apply_setting(self, key, item.second))
      raise_py(PyExc_ValueError, "invalid parameter '" + key + "' for this estimator");
  }
}

py::dict best_params(AutoTunerObject& self) {
  SharedBorrow hold(self.borrow);
  const Configuration& best = self.tuned().best_params;
  py::dict out;
  // Names come sorted, so the dict order does not depend on the configuration's own order.
  for (const auto& name : sorted_names(best)) set_param(out, name, best.at(name));
  return out;
}

double best_score(AutoTunerObject& self) {
  SharedBorrow hold(self.borrow);
  return self.tuned().best_score;
}

// The first line and the "--" line give the call signature Python shows for the class.
constexpr const char* kClassDoc =
    "AutoTuner(learner, param_space, tuner=\"random\", n_iter=20, n_initial=5, eta=3, cv=5, metric=\"rmse\", "
    "seed=42)\n--\n\n"
    "Tunes a base learner's hyperparameters with the chosen tuner over\n"
    "`param_space`, scoring each configuration by inner cross-validation,\n"
    "then refits the winning configuration on the full data.";

constexpr const char* kAutoTunerFitDoc =
    "`sample_weight`: optional per-sample weights, checked here (one per\n"
    "sample, finite, >= 0, not all zero); they reach every inner fold and\n"
    "the final refit, so the base learner must accept weights (\"ridge\" and\n"
    "\"rf\" do, \"knn\" refuses them).";

constexpr const char* kBestParamsDoc =
    "The configuration the inner tuner selected, the one the refit model\n"
    "was trained with. Raises RuntimeError when not fitted.";

constexpr const char* kBestScoreDoc = "The inner-CV score of `best_params_` (in the measure's own direction).";

constexpr const char* kAutoTunerSaveDoc =
    "Always fails: the tuner holds a factory-built base model, a composite\n"
    "that the model file has no record for. Fit again instead of saving.";

// Wires the shared learner members (predict, predict_proba, feature_importances_, save) to this
// object alongside the tuner's own members.
void register_auto_tuner(py::module_& m) {
  define_plain_class<AutoTunerObject>(m, "AutoTuner", kClassDoc, &make_auto_tuner)
      .def("fit", &fit, py::arg("x"), py::arg("y"), py::arg("sample_weight") = py::none(),
           py::doc(detail::method_doc("fit($self, x, y, sample_weight=None)", kAutoTunerFitDoc).c_str()))
      .def(
          "predict", [](AutoTunerObject& self, py::handle x) { return detail::predict(self, x); }, py::arg("x"),
          py::doc(detail::method_doc("predict($self, x)", "").c_str()))
      .def(
          "predict_proba", [](AutoTunerObject& self, py::handle x) { return detail::predict_proba(self, x); },
          py::arg("x"), py::doc(detail::method_doc("predict_proba($self, x)", "").c_str()))
      .def_property_readonly("best_params_", &best_params, kBestParamsDoc)
      .def_property_readonly("best_score_", &best_score, kBestScoreDoc)
      .def_property_readonly(
          "feature_importances_", [](AutoTunerObject& self) { return detail::feature_importances(self); }, "")
      .def(
          "save", [](AutoTunerObject& self, py::handle path) { detail::save(self, path); }, py::arg("path"),
          py::doc(detail::method_doc("save($self, path)", kAutoTunerSaveDoc).c_str()))
      .def("get_params", &get_params, py::doc(detail::method_doc("get_params($self)", "").c_str()))
      .def("set_params", &set_params, py::doc(detail::method_doc("set_params($self, **kwargs)", "").c_str()));
}

}  // namespace

// Registers the class under AutoTuner when the module is built.
TORVO_REGISTER_MEMBER(AutoTuner, register_auto_tuner);

}  // namespace torvo::bind
