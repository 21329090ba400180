// The miscellaneous learner classes: ExtremeLearningMachine (with resolve_activation), EBM,
// AdaBoost, QuantileGB and QuantileForest.
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/adaboost/adaboost.hpp"
#include "learner/ebm/ebm.hpp"
#include "learner/elm/elm.hpp"
#include "platform/number_text.hpp"
#include "serialize/model_file.hpp"
#include "learner/quantile/quantile_gb.hpp"
#include "learner/quantile_forest/quantile_forest.hpp"

namespace torvo::bind {

namespace {

// Each class gets its own empty LearnerObject subtype, so define_learner_class is instantiated
// separately for every Python class.
struct ExtremeLearningMachineObject : LearnerObject {};
struct EBMObject : LearnerObject {};

// The activation name, compared byte for byte; ValueError for any other text.
Activation resolve_activation(const std::string& name) {
  // Matching is exact: Sigmoid with a capital or relu with a leading space falls through to the
  // ValueError.
  if (name == "sigmoid") return Activation::Sigmoid;
  if (name == "tanh") return Activation::Tanh;
  if (name == "relu") return Activation::Relu;
  raise_py(PyExc_ValueError, "unknown activation '" + name + "'; expected one of: sigmoid, tanh, relu");
}

void register_extreme_learning_machine(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "ExtremeLearningMachine";
  // The activation validator calls resolve_activation only for its ValueError and drops the
  // Activation it returns, so unknown text fails in the params layer rather than only when a
  // learner is built.
  spec.params = {{"n_hidden", ParamKind::U64, std::uint64_t{100}},
                 {"activation", ParamKind::Str, std::string("sigmoid"),
                  [](const ParamValue& v) { resolve_activation(std::get<std::string>(v)); }},
                 {"regularization", ParamKind::F64, 0.001},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  // regularization is shown as 1e-3, the same value as the 0.001 default.
  spec.class_signature = "(n_hidden=100, activation=..., regularization=1e-3, seed=42)";
  spec.record_kind = "ExtremeLearningMachine";
  spec.capabilities = ExtremeLearningMachine().properties();
  spec.members = kCoreMembers | kPredictProba;
  spec.load_doc = kLoadDocClassCall;
  // Both parameter methods get empty docstrings on this class.
  spec.get_params_doc = "";
  spec.set_params_doc = "";
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<ExtremeLearningMachine>();
    learner->n_hidden = p.u64("n_hidden");
    // Params keeps the activation as text, so it is resolved to the enum again on each build.
    learner->activation = resolve_activation(p.str("activation"));
    learner->regularization = p.f64("regularization");
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<ExtremeLearningMachineObject>(m, std::move(spec));
}

void register_ebm(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "EBM";
  // max_depth here is a plain U64 with default 3, not OptionalU64 as in the forests, and
  // refuse_zero_depth is not applied.
  spec.params = {{"n_rounds", ParamKind::U64, std::uint64_t{100}},
                 {"learning_rate", ParamKind::F64, 0.01},
                 {"max_depth", ParamKind::U64, std::uint64_t{3}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(n_rounds=..., learning_rate=..., max_depth=..., seed=...)";
  spec.record_kind = "EBM";
  spec.capabilities = EBM().properties();
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<EBM>();
    learner->max_depth = p.u64("max_depth");
    learner->n_rounds = p.u64("n_rounds");
    learner->learning_rate = p.f64("learning_rate");
    // min_samples_leaf is fixed at 2 and does not reach Python.
    learner->min_samples_leaf = 2;
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<EBMObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

// Registration of the first two classes here; the others follow in their own blocks below.
TORVO_REGISTER_MEMBER(ExtremeLearningMachine, torvo::bind::register_extreme_learning_machine);
TORVO_REGISTER_MEMBER(EBM, torvo::bind::register_ebm);

// ---- AdaBoost and QuantileGB -------------------------------------------------------------------

namespace torvo::bind {

namespace {

struct AdaBoostObject : LearnerObject {};
struct QuantileGBObject : LearnerObject {};

void register_adaboost(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "AdaBoost";
  // AdaBoost is the only class in this file without a seed parameter.
  spec.params = {{"n_estimators", ParamKind::U64, std::uint64_t{50}}, {"learning_rate", ParamKind::F64, 1.0}};
  spec.class_signature = "(n_estimators=..., learning_rate=...)";
  spec.record_kind = "AdaBoost";
  spec.capabilities = AdaBoost().properties();
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<AdaBoost>();
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
    return learner;
  };
  define_learner_class<AdaBoostObject>(m, std::move(spec));
}

void register_quantile_gb(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "QuantileGB";
  // quantile defaults to 0.5; the estimator count matches the forests' 100 but the depth default
  // is a shallower 3.
  spec.params = {{"quantile", ParamKind::F64, 0.5},
                 {"n_estimators", ParamKind::U64, std::uint64_t{100}},
                 {"learning_rate", ParamKind::F64, 0.1},
                 {"max_depth", ParamKind::U64, std::uint64_t{3}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(quantile=..., n_estimators=..., learning_rate=..., max_depth=..., seed=...)";
  spec.record_kind = "QuantileGB";
  spec.capabilities = QuantileGB().properties();
  // No predict_proba: QuantileGB gets core members and feature importances only.
  spec.members = kCoreMembers | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<QuantileGB>();
    learner->max_depth = p.u64("max_depth");  // always a set limit from Python
    learner->quantile = p.f64("quantile");
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
    // Split rules are fixed at 2 and 1, as in the forests.
    learner->min_samples_split = 2;
    learner->min_samples_leaf = 1;
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<QuantileGBObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(AdaBoost, torvo::bind::register_adaboost);
TORVO_REGISTER_MEMBER(QuantileGB, torvo::bind::register_quantile_gb);

// ---- QuantileForest ----------------------------------------------------------------------------
// Regression only: its own fit (no sample_weight, task "qrf", the core learner's own fit), the
// quantile members, and save/load holding the interpreter lock; the shared members for the rest.

namespace torvo::bind {

namespace {

struct QuantileForestObject : LearnerObject {};

const char* const kQrfFitDoc = "Train on regression data.";
const char* const kQrfPredictDoc =
    "Predict the median (quantile 0.5) for each sample \u2014 same as the\n"
    "generic `predict` any learner exposes.";
const char* const kQrfPredictQuantileDoc = "Predict an arbitrary quantile (0 <= quantile <= 1) for each sample.";
const char* const kQrfPredictIntervalDoc =
    "Per-sample prediction interval spanning the `alpha/2` and\n"
    "`1 - alpha/2` quantiles (default alpha=0.1 \u2192 90% interval).\n"
    "\n"
    "Returns a dict with the median under \"predictions\", the bounds under\n"
    "\"lower\" and \"upper\" (numpy arrays) and \"alpha\": the shape of\n"
    "`conformal_predict`'s result, read from the forest's own conditional\n"
    "distribution instead of a calibration set.";
const char* const kQrfLoadDoc =
    "Load a previously saved model from a JSON file. `is_classif` is\n"
    "accepted for API compatibility with the other learners but must be\n"
    "False \u2014 QuantileForest is regression-only. Hyperparameters reset to\n"
    "the CONSTRUCTOR defaults (the file doesn't store them); call\n"
    "`set_params` first to restore yours before refitting.";
const char* const kQrfConformalDoc =
    "Split conformal prediction intervals with guaranteed (1-alpha)\n"
    "coverage from a held-out calibration set \u2014 distribution-free, unlike\n"
    "`predict_interval`'s forest-native quantiles.";

// The static_cast does no runtime check; whatever fitted_model returns for obj must be a
// TrainedQuantileForest.
const TrainedQuantileForest& fitted_forest(const LearnerObject& obj) {
  return static_cast<const TrainedQuantileForest&>(fitted_model(obj));
}

// Runs the forest with the interpreter lock released and returns one vector per entry of qs, in
// the same order, which predict_interval relies on.
std::vector<std::vector<double>> forest_quantiles(const TrainedQuantileForest& forest, const Matrix& x,
                                                  std::span<const double> qs) {
  return unwrap(without_gil([&] { return forest.predict_quantiles(x, qs); }));
}

// The single-quantile form used by predict and predict_quantile.
std::vector<double> forest_quantile(const TrainedQuantileForest& forest, const Matrix& x, double q) {
  return unwrap(without_gil([&] { return forest.predict_quantile(x, q); }));
}

void register_quantile_forest(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "QuantileForest";
  // min_samples_leaf is exposed here with default 5, whereas the CART forests fix it at 1.
  spec.params = {{"n_estimators", ParamKind::U64, std::uint64_t{100}},
                 {"max_depth", ParamKind::U64, std::uint64_t{10}},
                 {"min_samples_leaf", ParamKind::U64, std::uint64_t{5}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(n_estimators=100, max_depth=10, min_samples_leaf=5, seed=42)";
  spec.record_kind = "QuantileForest";
  spec.capabilities = QuantileForest().properties();
  // kCoreMembers is left out; fit, predict, save, load and conformal_predict are defined by hand
  // below, and these flags add the shared remainder.
  spec.members = kGetParams | kSetParams | kProperties | kSupportsAttributes | kFeatureImportances |
                 kShapValuesRegression | kPermutationImportance;
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<QuantileForest>();
    learner->max_depth = p.u64("max_depth");  // always a set limit from Python
    // The same default feature-sampling rule as the CART forests.
    learner->max_features = MaxFeatures::default_rule();
    learner->n_estimators = p.u64("n_estimators");
    learner->min_samples_leaf = p.u64("min_samples_leaf");
    learner->seed = p.u64("seed");
    return learner;
  };
  // s is taken before spec is moved on the next line, so the fit lambda reaches make_learner
  // through the kept spec rather than the moved-from local.
  const LearnerClassSpec* s = &detail::keep(spec);
  auto cls = define_learner_class<QuantileForestObject>(m, std::move(spec));
  cls.def(
      "fit",
      [s](QuantileForestObject& self, py::handle x, py::handle y) {
        // Both arguments are converted before the borrow is taken, so a bad x or y fails without
        // touching the object.
        py::array xa = require_matrix("x", x);
        std::vector<double> values = arg_f64_list("y", y);
        // Exclusive, unlike the shared borrow of the other methods, because fit replaces
        // self.model.
        ExclusiveBorrow hold(self.borrow);
        // Non-finite targets are refused before any task or learner is built.
        check_finite_target(values);
        auto task = unwrap(RegressionTask::create("qrf", to_array2(xa), std::move(values)));
        // A fresh learner is made from the object's current params at every fit, so set_params
        // takes effect at the next fit.
        std::unique_ptr<Learner> learner = s->make_learner(self.params);
        // The cast holds because make_learner for this class always builds a QuantileForest.
        const auto& forest = static_cast<const QuantileForest&>(*learner);
        TrainedQuantileForest trained = unwrap(without_gil([&] { return forest.fit(task); }));
        // self.model is replaced only after training returns a forest, and is_classif is then
        // pinned to false.
        self.model = std::make_unique<TrainedQuantileForest>(std::move(trained));
        self.is_classif = false;
      },
      py::arg("x"), py::arg("y"), py::doc(detail::method_doc("fit($self, x, y)", kQrfFitDoc).c_str()));
  cls.def(
      "predict",
      [](QuantileForestObject& self, py::handle x) {
        Matrix matrix = arg_matrix("x", x);
        SharedBorrow hold(self.borrow);
        // predict is the 0.5 quantile, so it returns the same values as predict_quantile(x, 0.5).
        return to_numpy(forest_quantile(fitted_forest(self), matrix, 0.5));
      },
      py::arg("x"), py::doc(detail::method_doc("predict($self, x)", kQrfPredictDoc).c_str()));
  cls.def(
      "predict_quantile",
      [](QuantileForestObject& self, py::handle x, py::handle quantile) {
        Matrix matrix = arg_matrix("x", x);
        const double q = arg_f64("quantile", quantile);
        SharedBorrow hold(self.borrow);
        return to_numpy(forest_quantile(fitted_forest(self), matrix, q));
      },
      py::arg("x"), py::arg("quantile"),
      py::doc(detail::method_doc("predict_quantile($self, x, quantile)", kQrfPredictQuantileDoc).c_str()));
  cls.def(
      "predict_interval",
      [](QuantileForestObject& self, py::handle x, py::handle alpha) {
        Matrix matrix = arg_matrix("x", x);
        // alpha is converted before the borrow and checked only after the fitted forest is
        // fetched.
        const double a = arg_f64("alpha", alpha);
        SharedBorrow hold(self.borrow);
        const TrainedQuantileForest& forest = fitted_forest(self);
        // The negated test also rejects NaN, since every comparison with NaN is false; 0 and 1 are
        // refused because the bounds are open.
        if (!(a > 0.0 && a < 1.0)) {
          torvo_err(TorvoError::invalid_parameter("alpha must be in (0, 1), got " + number_text(a)));
        }
        // Every row is pooled once and answers the three quantiles.
        const double half = 0.5 * a;
        // Worked example: alpha 0.1 gives half 0.05, so the quantiles are 0.5, 0.05 and 0.95, a
        // 90% interval.
        const double qs[] = {0.5, half, 1.0 - half};
        auto values = forest_quantiles(forest, matrix, qs);
        py::dict out;
        // values follows the order of qs: index 0 is the median, 1 the lower bound, 2 the upper.
        out["predictions"] = to_numpy(std::move(values[0]));
        out["lower"] = to_numpy(std::move(values[1]));
        out["upper"] = to_numpy(std::move(values[2]));
        // alpha is echoed back as a Python float next to the three arrays.
        out["alpha"] = py::float_(a);
        return out;
      },
      py::arg("x"), py::arg("alpha") = 0.1,
      py::doc(detail::method_doc("predict_interval($self, x, alpha=0.1)", kQrfPredictIntervalDoc).c_str()));
  cls.def(
      "save",
      [](QuantileForestObject& self, py::handle path) {
        const std::string p = arg_str("path", path);
        // A shared borrow is enough because saving only reads the fitted model.
        SharedBorrow hold(self.borrow);
        const TrainedQuantileForest& forest = fitted_forest(self);
        unwrap(save_json(*forest.to_serializable(), p));  // the interpreter lock stays held
      },
      py::arg("path"), py::doc(detail::method_doc("save($self, path)", kSaveDoc).c_str()));
  cls.def_static(
      "load",
      [type = cls.ptr()](py::handle path, py::handle is_classif) {
        const std::string p = arg_str("path", path);
        // is_classif is checked before the file is read, so True fails even for a valid file.
        if (arg_bool("is_classif", is_classif)) {
          raise_py(PyExc_ValueError, "QuantileForest is regression-only; is_classif must be False");
        }
        std::unique_ptr<SerializableModel> record = unwrap(load_json(p));
        // Any saved learner of another type is refused, naming the type that was found.
        if (record->model_type() != "QuantileForest") {
          raise_py(PyExc_ValueError, "expected a 'QuantileForest' model in " + p + ", found '" +
                                         std::string(record->model_type()) + "'");
        }
        // Calling the class with no arguments gives constructor-default params; only model and
        // is_classif come from the file.
        py::object made = py::handle(type)();
        auto& obj = plain::state_as<QuantileForestObject>(made);
        // The loaded record becomes the model directly; no refit happens on load.
        obj.model = std::move(record);
        obj.is_classif = false;
        return made;
      },
      py::arg("path"), py::arg("is_classif") = py::bool_(false),
      py::doc(detail::method_doc("load(path, is_classif=False)", kQrfLoadDoc).c_str()));
  cls.def(
      "conformal_predict",
      [](QuantileForestObject& self, py::handle x_cal, py::handle y_cal, py::handle x_test, py::handle alpha) {
        // Delegates to the shared conformal routine, passing this object as the fitted model.
        return detail::conformal_predict(self, x_cal, y_cal, x_test, alpha);
      },
      py::arg("x_cal"), py::arg("y_cal"), py::arg("x_test"), py::arg("alpha") = 0.1,
      py::doc(detail::method_doc("conformal_predict($self, x_cal, y_cal, x_test, alpha=0.1)", kQrfConformalDoc)
                  .c_str()));
}

}  // namespace

}  // namespace torvo::bind

// Registers QuantileForest with the function above, which also adds its hand-written methods.
TORVO_REGISTER_MEMBER(QuantileForest, torvo::bind::register_quantile_forest);
