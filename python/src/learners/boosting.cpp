// The boosting learner classes: GradientBoosting, XGBoost, LightGBM, CatBoost, GeoXGBoost and
// KrigingHybrid.
#include "common/borrow.hpp"
#include "common/convert.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/learner_ids.hpp"
#include "common/learner_members.hpp"
#include "common/plain_class.hpp"
#include "common/registration.hpp"
#include "learner/catboost/catboost.hpp"
#include "learner/catboost/catboost_model.hpp"
#include "learner/hist/lightgbm.hpp"
#include "learner/hist/xgb_model.hpp"
#include "learner/hist/xgboost.hpp"
#include "registry/learner_factory.hpp"
#include "spatial/geo_xgboost.hpp"
#include "spatial/kriging_hybrid.hpp"
#include "learner/tree/gradient_boosting.hpp"

namespace torvo::bind {

namespace {

// The columns an XGBoost or LightGBM model splits by category.
std::vector<std::size_t> hist_boost_categorical_columns(const TrainedModel& model) {
  // dynamic_cast yields null for any model that is not a HistBoostModel. The result is then an
  // empty column list, and no rows are held to category codes.
  const auto* hist = dynamic_cast<const HistBoostModel*>(&model);
  return hist ? hist->categorical_columns() : std::vector<std::size_t>{};
}

// It adds no fields. It exists so that each Python class gets its own C++ object type, which
// define_learner_class is instantiated with.
struct GradientBoostingObject : LearnerObject {};

// Describes GradientBoosting to define_learner_class. The spec gives the constructor parameters
// with their kinds and defaults, the member set, the capabilities and the factory that turns
// stored parameters into a learner.
void register_gradient_boosting(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "GradientBoosting";
  // Each entry gives a name, a kind and a default. The kind decides how a Python value is
  // converted and which Params accessor make_learner must use to read it back by that same name.
  spec.params = {
      {"n_estimators", ParamKind::U64, std::uint64_t{100}},
      {"learning_rate", ParamKind::F64, 0.1},
      {"max_depth", ParamKind::U64, std::uint64_t{3}},
      {"seed", ParamKind::U64, std::uint64_t{42}},
  };
  // The signature text is shown exactly as written, with ... in place of the defaults listed
  // above.
  spec.class_signature = "(n_estimators=..., learning_rate=..., max_depth=..., seed=...)";
  // Members are bit flags: the core set plus predict_proba and feature importances. Without
  // kBoostingFit this class has the plain fit with no eval_set or early stopping options.
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "GradientBoosting";
  // Capabilities come from a default-constructed GradientBoosting, so they cannot depend on the
  // constructor parameters.
  spec.capabilities = GradientBoosting().properties();
  spec.properties_doc = kPropertiesDocLong;
  // The factory builds a fresh learner from the object's current parameters. Each name read here
  // must exist in spec.params with the matching kind.
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<GradientBoosting>();
    learner->max_depth = p.u64("max_depth");  // always a set limit, 0 included
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
    // The split and leaf minimums and the subsample rate are fixed here rather than exposed as
    // constructor parameters.
    learner->min_samples_split = 2;
    learner->min_samples_leaf = 1;
    learner->subsample = 1.0;  // every round uses all rows
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<GradientBoostingObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

// Registration names the function with its full namespace, because this line sits outside
// torvo::bind.
TORVO_REGISTER_MEMBER(GradientBoosting, torvo::bind::register_gradient_boosting);

// ---- XGBoost -----------------------------------------------------------------------------------

namespace torvo::bind {

namespace {

struct XGBoostObject : LearnerObject {};

// resolve_objective yields nothing for an unknown name, and that case becomes ValueError with
// unknown_objective_message. Otherwise the resolved objective is returned.
XGBObjective resolve_or_raise(const std::string& name, double huber_delta) {
  auto objective = resolve_objective(name, huber_delta);
  if (!objective) raise_py(PyExc_ValueError, unknown_objective_message(name));
  return *objective;
}

void register_xgboost(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "XGBoost";
  // For the objective validator, a delta of 1.0 is used only to test whether the name resolves.
  // The huber_delta the user set is applied later, in make_learner.
  spec.params = {
      {"n_estimators", ParamKind::U64, std::uint64_t{100}},
      {"max_depth", ParamKind::U64, std::uint64_t{6}},
      {"learning_rate", ParamKind::F64, 0.3},
      {"lambda_", ParamKind::F64, 1.0},
      {"alpha", ParamKind::F64, 0.0},
      {"gamma", ParamKind::F64, 0.0},
      {"subsample", ParamKind::F64, 1.0},
      {"colsample_bytree", ParamKind::F64, 1.0},
      {"seed", ParamKind::U64, std::uint64_t{42}},
      {"monotone_constraints", ParamKind::OptionalI8List, std::monostate{}},
      {"objective", ParamKind::Str, std::string("squared_error"),
       // The name is kept as given; only whether it resolves is checked here.
       [](const ParamValue& v) { (void)resolve_or_raise(std::get<std::string>(v), 1.0); }},
      {"huber_delta", ParamKind::F64, 1.0},
  };
  spec.class_signature =
      "(n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, alpha=0.0, gamma=0.0, subsample=1.0, "
      "colsample_bytree=1.0, seed=42, monotone_constraints=None, objective=..., huber_delta=1.0)";
  // The plain fit flag is cleared and kBoostingFit is added, so fit takes eval_set and early
  // stopping rounds and passes them to apply_fit_options.
  spec.members = (kCoreMembers & ~kFit) | kBoostingFit | kPredictProba | kFeatureImportances;
  spec.record_kind = "XGBoost";
  spec.capabilities = XGBoost().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.load_doc = kLoadDocClassCall;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<XGBoost>();
    // The objective is resolved again with the stored huber_delta, so the learner gets the delta
    // the user set rather than the validator's 1.0.
    learner->objective = resolve_or_raise(p.str("objective"), p.f64("huber_delta"));
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
    learner->max_depth = p.u64("max_depth");
    learner->lambda_ = p.f64("lambda_");
    learner->alpha = p.f64("alpha");
    learner->gamma = p.f64("gamma");
    learner->subsample = p.f64("subsample");
    learner->colsample_bytree = p.f64("colsample_bytree");
    learner->min_child_weight = 1.0;
    // max_bins is fixed at 256 for XGBoost. LightGBM below uses 255, and CatBoost uses 64.
    learner->max_bins = 256;
    learner->seed = p.u64("seed");
    // An absent monotone_constraints stays absent on the learner; it is not turned into an empty
    // list.
    learner->monotone_constraints = p.optional_i8_list("monotone_constraints");
    return learner;
  };
  // apply_fit_options receives the learner that make_learner built for this spec. The static_cast
  // relies on that learner being an XGBoost.
  spec.apply_fit_options = [](Learner& learner, std::optional<EvalSet> eval_set, std::uint64_t rounds) {
    auto& xgb = static_cast<XGBoost&>(learner);
    xgb.early_stopping_rounds = rounds;
    xgb.eval_set = std::move(eval_set);
  };
  // Incoming rows are checked against the categorical columns of the trained HistBoostModel, with
  // no columns checked when the model is another type.
  spec.categorical_columns = hist_boost_categorical_columns;
  define_learner_class<XGBoostObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(XGBoost, torvo::bind::register_xgboost);

// ---- LightGBM ----------------------------------------------------------------------------------

namespace torvo::bind {

namespace {

struct LightGBMObject : LearnerObject {};

constexpr const char* kLightGBMFitDoc =
    "`cat_features`: column indices to treat as categorical (native Fisher\n"
    "splits). `eval_set`: `(x_val, y_val)` held out for\n"
    "`early_stopping_rounds`.";

void register_lightgbm(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "LightGBM";
  // max_depth is optional with no value by default, unlike XGBoost's fixed default of 6.
  spec.params = {
      {"n_estimators", ParamKind::U64, std::uint64_t{100}},
      {"num_leaves", ParamKind::U64, std::uint64_t{31}},
      {"learning_rate", ParamKind::F64, 0.1},
      {"max_depth", ParamKind::OptionalU64, std::monostate{}},
      {"top_rate", ParamKind::F64, 1.0},
      {"other_rate", ParamKind::F64, 0.0},
      {"seed", ParamKind::U64, std::uint64_t{42}},
  };
  spec.class_signature =
      "(n_estimators=100, num_leaves=31, learning_rate=0.1, max_depth=None, top_rate=1.0, other_rate=0.0, seed=42)";
  spec.members = (kCoreMembers & ~kFit) | kBoostingFit | kPredictProba | kFeatureImportances;
  spec.record_kind = "LightGBM";
  spec.capabilities = LightGBM().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.load_doc = kLoadDocClassCall;
  spec.boosting_fit_doc = kLightGBMFitDoc;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<LightGBM>();
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
    learner->num_leaves = p.u64("num_leaves");
    learner->max_depth = p.optional_u64("max_depth");
    // lambda_, subsample and colsample_bytree are fixed here. Only top_rate, other_rate and the
    // parameters above are settable.
    learner->lambda_ = 0.0;
    learner->min_child_weight = 1.0;
    learner->top_rate = p.f64("top_rate");
    learner->other_rate = p.f64("other_rate");
    learner->max_bins = 255;
    learner->subsample = 1.0;
    learner->colsample_bytree = 1.0;
    learner->seed = p.u64("seed");
    return learner;
  };
  // As with XGBoost, the cast relies on make_learner having built a LightGBM for this spec.
  spec.apply_fit_options = [](Learner& learner, std::optional<EvalSet> eval_set, std::uint64_t rounds) {
    auto& lgb = static_cast<LightGBM&>(learner);
    lgb.early_stopping_rounds = rounds;
    lgb.eval_set = std::move(eval_set);
  };
  spec.categorical_columns = hist_boost_categorical_columns;
  define_learner_class<LightGBMObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(LightGBM, torvo::bind::register_lightgbm);

// ---- CatBoost ----------------------------------------------------------------------------------

namespace torvo::bind {

namespace {

struct CatBoostObject : LearnerObject {};

constexpr const char* kCatBoostFitDoc =
    "`cat_features`: column indices to treat as categorical (CatBoost's own\n"
    "target-statistic splits, falling back to whichever columns are passed\n"
    "here since this wrapper always trains against a plain `Task`).\n"
    "`eval_set`: `(x_val, y_val)` held out for `early_stopping_rounds`.";

// Configures CatBoost with the same boosting fit and the same member set as XGBoost and LightGBM,
// but with depth in place of max_depth.
void register_catboost(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "CatBoost";
  spec.params = {
      {"n_estimators", ParamKind::U64, std::uint64_t{100}},
      {"depth", ParamKind::U64, std::uint64_t{6}},
      {"learning_rate", ParamKind::F64, 0.3},
      {"lambda_", ParamKind::F64, 1.0},
      {"seed", ParamKind::U64, std::uint64_t{42}},
  };
  spec.class_signature = "(n_estimators=100, depth=6, learning_rate=0.3, lambda_=1.0, seed=42)";
  spec.members = (kCoreMembers & ~kFit) | kBoostingFit | kPredictProba | kFeatureImportances;
  spec.record_kind = "CatBoost";
  spec.capabilities = CatBoost().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.load_doc = kLoadDocClassCall;
  spec.boosting_fit_doc = kCatBoostFitDoc;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<CatBoost>();
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
    learner->depth = p.u64("depth");
    learner->lambda_ = p.f64("lambda_");
    // prior_weight and max_bins are fixed and cannot be set from Python.
    learner->prior_weight = 1.0;
    learner->max_bins = 64;
    learner->seed = p.u64("seed");
    learner->cat_features.clear();  // categorical columns come through the task's feature kinds
    return learner;
  };
  spec.apply_fit_options = [](Learner& learner, std::optional<EvalSet> eval_set, std::uint64_t rounds) {
    auto& cb = static_cast<CatBoost&>(learner);
    cb.early_stopping_rounds = rounds;
    cb.eval_set = std::move(eval_set);
  };
  // Categorical columns are read from the trained CatBoost's cat_features and converted to size_t.
  // Any other model type gives an empty list.
  spec.categorical_columns = [](const TrainedModel& model) {
    const auto* cb = dynamic_cast<const TrainedCatBoost*>(&model);
    return cb ? std::vector<std::size_t>(cb->cat_features.begin(), cb->cat_features.end()) : std::vector<std::size_t>{};
  };
  define_learner_class<CatBoostObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(CatBoost, torvo::bind::register_catboost);

// ---- GeoXGBoost --------------------------------------------------------------------------------
// Regression over located samples: fit and predict take coordinates, there are no weights, no
// properties and no model file. The state is a learner object, so the shared parameter and
// explanation members serve it; the explanations describe the global model only.

namespace torvo::bind {

namespace {

struct GeoXGBoostObject : LearnerObject {};

// The fit doc text is also used by KrigingHybrid's fit below.
const char* const kGeoFitDoc = "Train the model. `coords` is an (N, 2) array-like of (x, y) per sample.";
const char* const kGeoPredictDoc =
    "Predict with the global model blended, per sample, with the local model of\n"
    "the nearest training location when `coords` is given; without `coords`,\n"
    "the global model alone.";
const char* const kGeoSelectBandwidthDoc =
    "Choose the neighbour count by the leave-one-out RMSE of local models:\n"
    "each location's model is fitted on its neighbours without the location\n"
    "itself and predicts it. The global model and `alpha` are not involved.\n"
    "The winner becomes `bandwidth`, so a later `fit` uses it. Without\n"
    "`candidates`, [30, 50, 100, 150, 200, 300, 400] filtered to values below\n"
    "the number of samples.\n"
    "\n"
    "Returns a dict with \"best\", \"bandwidths\" and \"cv\" (one criterion per\n"
    "evaluated bandwidth).";
const char* const kGeoLocalImportancesDoc =
    "Per-location local feature importances, for mapping how predictors act\n"
    "differently across space (spatial non-stationarity).\n"
    "\n"
    "Returns a dict with \"coords\" (the (N, 2) training coordinates) and\n"
    "\"importances\": per location None where the neighbourhood was too small\n"
    "for a local model, else a dict of shares keyed x0, x1, ... in feature order.";
const char* const kGeoShapDoc = "SHAP values (interventional). Uses the global model internally.";
const char* const kGeoPermutationDoc = "Permutation importance.";
const char* const kGeoConformalDoc =
    "Split conformal prediction intervals over the GLOBAL model only: the\n"
    "calibration and test predictions come from `predict(x)` without\n"
    "coordinates, so no spatially local correction is involved. For\n"
    "conformalised spatial predictions, compute `predict(x, coords)` on a\n"
    "held-out calibration set and calibrate with `SplitConformal`.";
const char* const kGeoGetParamsDoc = "Return the constructor hyperparameters as a dict.";
const char* const kGeoSetParamsDoc =
    "Update hyperparameters in place; unknown keys raise `ValueError`.\n"
    "An already fitted model is not affected until the next `fit`.";
const char* const kGeoSaveDoc =
    "Persistence is deliberately unsupported -- fail with an explanation\n"
    "instead of the bare AttributeError users used to hit.";

// The NotImplementedError of save and load of a class that holds another trained model.
[[noreturn]] void refuse_persistence(const std::string& name) {
  // The function always raises NotImplementedError naming the class, and never returns.
  raise_py(PyExc_NotImplementedError,
           name + " does not support save()/load(): it wraps another trained model internally and torvo's "
                  "serialization format has no variant for composite models. Re-train it from the original data "
                  "instead (fit is the expensive part you'd want to skip; for " +
               name + " the wrapped base model dominates that cost, so persist your training data/pipeline "
                      "configuration)");
}

// save and load that always refuse, and the capability attributes of a regression-only class.
template <class Object, class Class>
void add_spatial_tail(Class& cls, const std::string& name) {
  // save takes the shared borrow and converts _path first, so a non-string path gets the usual
  // argument error rather than NotImplementedError.
  cls.def(
      "save",
      [name](Object& self, py::handle path) {
        SharedBorrow hold(self.borrow);
        (void)arg_str("_path", path);
        refuse_persistence(name);
      },
      py::arg("_path"), py::doc(detail::method_doc("save($self, _path)", kGeoSaveDoc).c_str()));
  // load is static, so it has no object and takes no borrow. It converts _path before refusing, in
  // the same way save does.
  cls.def_static(
      "load",
      [name](py::handle path) {
        (void)arg_str("_path", path);
        refuse_persistence(name);
      },
      py::arg("_path"), py::doc(detail::method_doc("load(_path)", "").c_str()));
  // Both capability attributes return constants, whether or not a model has been fitted.
  cls.def_property_readonly("supports_classification", [](Object& self) {
    SharedBorrow hold(self.borrow);
    return false;
  });
  cls.def_property_readonly("supports_regression", [](Object& self) {
    SharedBorrow hold(self.borrow);
    return true;
  });
}

// ValueError "coords length ({}) must match number of samples ({})".
void check_pair_count(std::size_t pairs, std::size_t rows) {
  // For example, 3 coordinate pairs for 4 rows raises "coords length (3) must match number of
  // samples (4)".
  if (pairs != rows)
    raise_py(PyExc_ValueError, "coords length (" + std::to_string(pairs) + ") must match number of samples (" +
                                   std::to_string(rows) + ")");
}

// The arguments of a located fit, converted and checked in order: x, y, the coordinates, their count.
struct LocatedInput {
  Matrix x;
  std::vector<double> y;
  std::vector<GeoCoord> coords;
};
// The order of errors is the x shape, then y conversion, then coords parsing, then the count
// match.
LocatedInput read_located(py::handle x, py::handle y, py::handle coords) {
  py::array xa = require_matrix("x", x);
  std::vector<double> values = arg_f64_list("y", y);
  std::vector<GeoCoord> pairs = parse_coords(coords);
  Matrix matrix = to_array2(xa);
  check_pair_count(pairs.size(), matrix.rows());
  return {std::move(matrix), std::move(values), std::move(pairs)};
}

// The values of `spatial.predict_spatial(x, coords)`, or of `plain.predict(x)` without coordinates.
template <class Spatial>
py::array_t<double> predict_located(const Spatial& spatial, const TrainedModel& plain, const py::array& xa,
                                    py::handle coords) {
  // Without coords the plain model predicts. With coords, the pairs are parsed and counted against
  // the rows before the lock is released.
  Matrix matrix = to_array2(xa);
  std::optional<std::vector<GeoCoord>> pairs;
  if (!coords.is_none()) {
    pairs = parse_coords(coords);
    check_pair_count(pairs->size(), matrix.rows());
  }
  // The ternary picks the spatial or the plain prediction inside the released section, and unwrap
  // raises either one's error afterwards.
  Prediction p = unwrap(without_gil([&] {
    return pairs ? spatial.predict_spatial(matrix, *pairs) : plain.predict(matrix);
  }));
  auto* values = std::get_if<RegressionPrediction>(&p);
  if (values == nullptr) raise_py(PyExc_RuntimeError, "Expected regression prediction");
  return to_numpy(std::move(values->predicted));
}

// The core configuration from the object's hyperparameters.
GeoXGBoost geo_config(const Params& p, std::vector<GeoCoord> coords) {
  GeoXGBoost cfg;
  cfg.alpha = p.optional_f64("alpha");
  cfg.coords = std::move(coords);
  cfg.bandwidth = p.u64("bandwidth");
  cfg.n_estimators = p.u64("n_estimators");
  cfg.max_depth = p.u64("max_depth");
  cfg.learning_rate = p.f64("learning_rate");
  cfg.lambda_ = p.f64("lambda_");
  cfg.seed = p.u64("seed");
  return cfg;
}

// The default candidates, used when none are given, are filtered to values above zero and below
// the sample count.
constexpr std::uint64_t kDefaultCandidates[] = {30, 50, 100, 150, 200, 300, 400};

py::dict select_bandwidth(GeoXGBoostObject& self, py::handle x, py::handle y, py::handle coords,
                          py::handle candidates) {
  ExclusiveBorrow hold(self.borrow);  // for the whole sweep, also while the lock is released
  py::array xa = require_matrix("x", x);
  std::vector<double> values = arg_f64_list("y", y);
  auto given = optional_arg(candidates, [](py::handle v) { return arg_u64_list("candidates", v); });
  // Coordinates are parsed after the candidates, so a bad candidates list is reported first.
  std::vector<GeoCoord> pairs = parse_coords(coords);
  Matrix matrix = to_array2(xa);
  const std::size_t n = matrix.rows();
  check_pair_count(pairs.size(), n);
  std::vector<std::uint64_t> kept;
  // A candidate is kept only if 0 < c < n, and given candidates keep their order and any
  // duplicates. For example, with n = 120 and the defaults, 30, 50 and 100 are kept.
  auto keep = [&](std::uint64_t c) {
    if (c > 0 && c < n) kept.push_back(c);
  };
  if (given) {
    for (const std::uint64_t c : *given) keep(c);
  } else {
    for (const std::uint64_t c : kDefaultCandidates) keep(c);
  }
  // With the defaults, any data set of 30 rows or fewer has every candidate dropped, and this
  // error is raised.
  if (kept.empty()) raise_py(PyExc_RuntimeError, "no valid candidate bandwidths (all >= number of samples?)");
  // The finiteness check comes after candidate filtering, so a candidate error is raised before a
  // target error.
  check_finite_target(values);
  auto task = unwrap(RegressionTask::create("gxgb", std::move(matrix), std::move(values)));
  GeoXGBoost cfg = geo_config(self.params, std::move(pairs));
  // alpha is cleared for the sweep, matching the docstring's statement that alpha is not involved.
  cfg.alpha.reset();
  cfg.bandwidth = kGeoMinNeighbours;  // not read by the sweep
  GeoBandwidthSweep sweep = unwrap(without_gil([&] { return cfg.select_bandwidth(task, kept); }));
  // The parameter is set by index, so bandwidth must stay the first entry in this class's
  // spec.params.
  self.params.set(0, sweep.best);  // "bandwidth", the first parameter
  py::list bandwidths, criteria;
  // bandwidths and cv are filled from the same pairs, so position i in each refers to the same
  // candidate.
  for (const auto& [c, criterion] : sweep.criteria) {
    bandwidths.append(py::int_(c));
    criteria.append(py::float_(criterion));
  }
  py::dict out;
  out["best"] = py::int_(sweep.best);
  out["bandwidths"] = bandwidths;
  out["cv"] = criteria;
  return out;
}

py::dict local_feature_importances(GeoXGBoostObject& self) {
  SharedBorrow hold(self.borrow);
  // The fitted model is cast to TrainedGeoXGBoost, which is the type this class's fit stores from
  // train_geo.
  const auto& model = static_cast<const TrainedGeoXGBoost&>(fitted_model(self));
  // The coordinate pairs are copied into an N×2 matrix so numpy gets the (N, 2) array the
  // docstring describes.
  Matrix coords(model.coords.size(), 2);
  for (std::size_t i = 0; i < model.coords.size(); ++i) {
    coords(i, 0) = model.coords[i].first;
    coords(i, 1) = model.coords[i].second;
  }
  py::list importances;
  for (const auto& entry : model.local_importances) {
    // A location with no local importances becomes None, keeping the list aligned one-to-one with
    // coords.
    if (!entry) {
      importances.append(py::none());
      continue;
    }
    py::dict shares;
    for (const auto& [name, share] : *entry) shares[py::str(name)] = py::float_(share);
    importances.append(shares);
  }
  py::dict out;
  out["coords"] = to_numpy(std::move(coords));
  out["importances"] = importances;
  return out;
}

void register_geo_xgboost(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "GeoXGBoost";
  spec.params = {
      {"bandwidth", ParamKind::U64, std::uint64_t{30}},
      {"n_estimators", ParamKind::U64, std::uint64_t{100}},
      {"max_depth", ParamKind::U64, std::uint64_t{6}},
      {"learning_rate", ParamKind::F64, 0.3},
      {"lambda_", ParamKind::F64, 1.0},
      {"alpha", ParamKind::OptionalF64, std::monostate{}},
      {"seed", ParamKind::U64, std::uint64_t{42}},
  };
  spec.class_signature =
      "(bandwidth=30, n_estimators=100, max_depth=6, learning_rate=0.3, lambda_=1.0, alpha=None, seed=42)";
  // Only get_params, set_params and feature importances come from the shared members. fit,
  // predict, the explanations, save and load are defined by hand below.
  spec.members = kGetParams | kSetParams | kFeatureImportances;
  spec.get_params_doc = kGeoGetParamsDoc;
  spec.set_params_doc = kGeoSetParamsDoc;
  // The returned class object lets the methods below be added after the shared members.
  auto cls = define_learner_class<GeoXGBoostObject>(m, std::move(spec));
  cls.def(
      "fit",
      [](GeoXGBoostObject& self, py::handle x, py::handle y, py::handle coords) {
        // fit takes the borrow exclusively, so it cannot run while any shared-borrow method is
        // reading the model.
        ExclusiveBorrow hold(self.borrow);
        auto [matrix, values, pairs] = read_located(x, y, coords);
        // Only the regression target is checked for finiteness; the coordinates are not checked
        // here.
        check_finite_target(values);
        auto task = unwrap(RegressionTask::create("gxgb", std::move(matrix), std::move(values)));
        const GeoXGBoost cfg = geo_config(self.params, std::move(pairs));
        // The model is replaced only after training succeeds. On failure, unwrap raises and the
        // previous model stays.
        self.model = unwrap(without_gil([&] { return cfg.train_geo(task); }));
        // Clearing is_classif keeps the classifier refusal in conformal_predict from firing for
        // this class.
        self.is_classif = false;
      },
      py::arg("x"), py::arg("y"), py::arg("coords"),
      py::doc(detail::method_doc("fit($self, x, y, coords)", kGeoFitDoc).c_str()));
  cls.def(
      "predict",
      [](GeoXGBoostObject& self, py::handle x, py::handle coords) {
        SharedBorrow hold(self.borrow);
        py::array xa = require_matrix("x", x);
        const auto& model = static_cast<const TrainedGeoXGBoost&>(fitted_model(self));
        // The same trained model serves as both the spatial predictor and the plain one, so
        // predicting without coords uses the global model.
        return predict_located(model, model, xa, coords);
      },
      py::arg("x"), py::arg("coords") = py::none(),
      py::doc(detail::method_doc("predict($self, x, coords=None)", kGeoPredictDoc).c_str()));
  cls.def("select_bandwidth", &select_bandwidth, py::arg("x"), py::arg("y"), py::arg("coords"),
          py::arg("candidates") = py::none(),
          py::doc(detail::method_doc("select_bandwidth($self, x, y, coords, candidates=None)", kGeoSelectBandwidthDoc)
                      .c_str()));
  cls.def("local_feature_importances", &local_feature_importances,
          py::doc(detail::method_doc("local_feature_importances($self)", kGeoLocalImportancesDoc).c_str()));
  cls.def(
      "shap_values",
      [](GeoXGBoostObject& self, py::handle x, py::handle y, py::handle n_background, py::handle feature_names) {
        // No spec is passed here, so check_categorical_rows receives the default null spec.
        return detail::shap_values_regression(self, x, y, n_background, feature_names);
      },
      py::arg("x"), py::arg("y"), py::arg("n_background") = 50, py::arg("feature_names") = py::none(),
      py::doc(detail::method_doc("shap_values($self, x, y, n_background=50, feature_names=None)", kGeoShapDoc)
                  .c_str()));
  cls.def(
      "permutation_importance",
      [](GeoXGBoostObject& self, py::handle x, py::handle y, py::handle metric, py::handle n_repeats,
         py::handle seed, py::handle feature_names) {
        return detail::permutation_importance(self, x, y, metric, n_repeats, seed, feature_names);
      },
      py::arg("x"), py::arg("y"), py::arg("metric") = "rmse", py::arg("n_repeats") = 5, py::arg("seed") = 42,
      py::arg("feature_names") = py::none(),
      py::doc(detail::method_doc(
                  "permutation_importance($self, x, y, metric=\"rmse\", n_repeats=5, seed=42, feature_names=None)",
                  kGeoPermutationDoc)
                  .c_str()));
  cls.def(
      "conformal_predict",
      [](GeoXGBoostObject& self, py::handle x_cal, py::handle y_cal, py::handle x_test, py::handle alpha) {
        // conformal_predict predicts with the plain model only, so its intervals never use
        // coordinates.
        return detail::conformal_predict(self, x_cal, y_cal, x_test, alpha);
      },
      py::arg("x_cal"), py::arg("y_cal"), py::arg("x_test"), py::arg("alpha") = 0.1,
      py::doc(detail::method_doc("conformal_predict($self, x_cal, y_cal, x_test, alpha=0.1)", kGeoConformalDoc)
                  .c_str()));
  add_spatial_tail<GeoXGBoostObject>(cls, "GeoXGBoost");
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(GeoXGBoost, torvo::bind::register_geo_xgboost);

// ---- KrigingHybrid -----------------------------------------------------------------------------
// A registry base learner whose residuals are kriged at prediction time. It keeps the base as an
// identifier text and builds the learner only inside fit, so it is a plain class of its own: no
// weights, no explanation members, no properties and no model file.

namespace torvo::bind {

namespace {

// This is plain state rather than a LearnerObject: the four parameters have their defaults, and
// model stays null until fit succeeds.
struct KrigingHybridObject : ObjectState {
  std::string base;
  std::string variogram_model = "spherical";
  std::uint64_t n_lags = 15;
  std::uint64_t n_neighbors = 20;
  std::unique_ptr<TrainedKrigingHybrid> model;
  BorrowFlag borrow;

  // Every reader of the model goes through fitted, which raises RuntimeError until a fit has
  // stored one.
  const TrainedKrigingHybrid& fitted() const {
    if (!model) raise_py(PyExc_RuntimeError, "Model not fitted. Call fit() first.");
    return *model;
  }
};

struct VariogramName {
  const char* name;
  VariogramModel model;
};
// One table serves both directions: name to family when configuring, and family to name when
// reporting.
constexpr VariogramName kVariogramNames[] = {
    {"spherical", VariogramModel::Spherical}, {"exponential", VariogramModel::Exponential},
    {"gaussian", VariogramModel::Gaussian},   {"matern32", VariogramModel::Matern32},
    {"matern52", VariogramModel::Matern52},
};

// A name not in the table raises ValueError listing the five accepted names.
VariogramModel resolve_variogram_model(const std::string& name) {
  for (const auto& entry : kVariogramNames)
    if (name == entry.name) return entry.model;
  raise_py(PyExc_ValueError, "unknown variogram_model '" + name +
                                 "'; expected one of: spherical, exponential, gaussian, matern32, matern52");
}

const char* variogram_model_name(VariogramModel model) {
  for (const auto& entry : kVariogramNames)
    if (entry.model == model) return entry.name;
  // A family missing from the table is reported as spherical.
  return "spherical";
}

std::unique_ptr<KrigingHybridObject> make_kriging_hybrid(const py::args& args, const py::kwargs& kwargs) {
  // base is read from given[0] without a presence check. The other three keep their member
  // defaults when absent.
  const auto given =
      bind_arguments("KrigingHybrid", {"base", "variogram_model", "n_lags", "n_neighbors"}, 1, args, kwargs);
  auto self = std::make_unique<KrigingHybridObject>();
  self->base = arg_str("base", given[0]);
  if (given[1]) self->variogram_model = arg_str("variogram_model", given[1]);
  if (given[2]) self->n_lags = arg_u64("n_lags", given[2]);
  if (given[3]) self->n_neighbors = arg_u64("n_neighbors", given[3]);
  // The base id and the variogram name are both checked at construction, so bad values fail here
  // rather than at fit.
  validate_learner_id(self->base);
  // The resolved family is discarded here; the call serves only as the check.
  resolve_variogram_model(self->variogram_model);
  return self;
}

void fit_kriging_hybrid(KrigingHybridObject& self, py::handle x, py::handle y, py::handle coords) {
  ExclusiveBorrow hold(self.borrow);
  auto [matrix, values, pairs] = read_located(x, y, coords);
  // The name is resolved again at fit time to get the family actually used.
  const VariogramModel family = resolve_variogram_model(self.variogram_model);
  check_finite_target(values);
  auto task = unwrap(RegressionTask::create("kriging_hybrid", std::move(matrix), std::move(values)));
  KrigingHybrid cfg;
  cfg.coords = std::move(pairs);
  // The base learner is built from its identifier only here at fit, with the given text as the
  // message for an unknown id.
  cfg.base_factory = factory_from_id(self.base, "validated in KrigingHybrid::new");
  // A zero n_lags or n_neighbors is raised to 1 here. For example, n_lags = 0 fits with 1 lag
  // while get_params still reports 0.
  cfg.n_lags = std::max<std::uint64_t>(self.n_lags, 1);
  cfg.n_neighbors = std::max<std::uint64_t>(self.n_neighbors, 1);
  cfg.variogram_model = family;
  // The previous model is kept unless training succeeds, since unwrap raises before the
  // assignment.
  self.model = unwrap(without_gil([&] { return cfg.train_regress_geo(task); }));
}

py::array_t<double> predict_kriging_hybrid(KrigingHybridObject& self, py::handle x, py::handle coords) {
  SharedBorrow hold(self.borrow);
  py::array xa = require_matrix("x", x);
  const TrainedKrigingHybrid& model = self.fitted();
  // Passing the base model as the plain predictor makes a call without coords return the base
  // prediction alone.
  return predict_located(model, *model.base_model, xa, coords);
}

void set_kriging_params(KrigingHybridObject& self, const py::kwargs& kwargs) {
  ExclusiveBorrow hold(self.borrow);
  // Keys are applied in the order given, so an invalid key raises after earlier keys have already
  // been stored. For example, set_params(n_lags=5, foo=1) leaves n_lags at 5.
  for (auto item : kwargs) {
    const std::string key = py::str(item.first);
    if (key == "base") {
      std::string id = arg_str("base", item.second);
      validate_learner_id(id);
      self.base = std::move(id);
    } else if (key == "variogram_model") {
      std::string name = arg_str("variogram_model", item.second);
      resolve_variogram_model(name);
      self.variogram_model = std::move(name);
    } else if (key == "n_lags") {
      // No lower bound is enforced here, because fit raises a zero to 1.
      self.n_lags = arg_u64("n_lags", item.second);
    } else if (key == "n_neighbors") {
      self.n_neighbors = arg_u64("n_neighbors", item.second);
    } else {
      raise_py(PyExc_ValueError, "invalid parameter '" + key + "' for this estimator");
    }
  }
}

const char* const kKrigingPredictDoc =
    "Predict. If `coords` is provided, applies the kriging correction\n"
    "(`base(x) + kriged_residual(coords)`); otherwise returns the base\n"
    "model's prediction alone (no spatial correction).";
const char* const kVariogramFitDoc =
    "Fitted variogram parameters: dict with `nugget`, `sill`, `range`\n"
    "(floats) and `model` (the model family string).";

void register_kriging_hybrid(py::module_& m) {
  // The constructor function converts and validates the arguments, and the signature text is what
  // help() shows.
  auto cls = define_plain_class<KrigingHybridObject>(
      m, "KrigingHybrid", "KrigingHybrid(base, variogram_model=..., n_lags=15, n_neighbors=20)\n--\n\n",
      &make_kriging_hybrid);
  cls.def("fit", &fit_kriging_hybrid, py::arg("x"), py::arg("y"), py::arg("coords"),
          py::doc(detail::method_doc("fit($self, x, y, coords)", kGeoFitDoc).c_str()));
  cls.def("predict", &predict_kriging_hybrid, py::arg("x"), py::arg("coords") = py::none(),
          py::doc(detail::method_doc("predict($self, x, coords=None)", kKrigingPredictDoc).c_str()));
  cls.def_property_readonly(
      "variogram_fit_",
      [](KrigingHybridObject& self) {
        SharedBorrow hold(self.borrow);
        // The variogram is reported in target units, together with the family name mapped back
        // from the table.
        const FittedVariogram v = self.fitted().variogram_in_target_units();
        py::dict out;
        out["nugget"] = py::float_(v.nugget);
        out["sill"] = py::float_(v.sill);
        out["range"] = py::float_(v.range);
        out["model"] = py::str(variogram_model_name(v.model));
        return out;
      },
      kVariogramFitDoc);
  // Importances come from the base model. None is returned when the base model gives none.
  cls.def_property_readonly("feature_importances_", [](KrigingHybridObject& self) -> py::object {
    SharedBorrow hold(self.borrow);
    const auto importances = self.fitted().base_model->feature_importance();
    if (!importances) return py::none();
    py::list out;
    for (const auto& [name, share] : *importances) out.append(py::make_tuple(py::str(name), py::float_(share)));
    return out;
  });
  cls.def(
      "get_params",
      [](KrigingHybridObject& self) {
        SharedBorrow hold(self.borrow);
        py::dict d;
        d["base"] = py::str(self.base);
        d["variogram_model"] = py::str(self.variogram_model);
        d["n_lags"] = py::int_(self.n_lags);
        d["n_neighbors"] = py::int_(self.n_neighbors);
        return d;
      },
      py::doc(detail::method_doc("get_params($self)", "").c_str()));
  cls.def("set_params", &set_kriging_params, py::doc(detail::method_doc("set_params($self, **kwargs)", "").c_str()));
  // Like GeoXGBoost, the class refuses save and load and reports itself as regression-only.
  add_spatial_tail<KrigingHybridObject>(cls, "KrigingHybrid");
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(KrigingHybrid, torvo::bind::register_kriging_hybrid);
