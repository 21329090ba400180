// The boosting learner classes: GradientBoosting, XGBoost, LightGBM and CatBoost.
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/catboost/catboost.hpp"
#include "learner/catboost/catboost_model.hpp"
#include "learner/hist/lightgbm.hpp"
#include "learner/hist/xgb_model.hpp"
#include "learner/hist/xgboost.hpp"
#include "learner/tree/gradient_boosting.hpp"

namespace torvo::bind {

namespace {

// The columns an XGBoost or LightGBM model splits by category.
std::vector<std::size_t> hist_boost_categorical_columns(const TrainedModel& model) {
  const auto* hist = dynamic_cast<const HistBoostModel*>(&model);
  return hist ? hist->categorical_columns() : std::vector<std::size_t>{};
}

struct GradientBoostingObject : LearnerObject {};

void register_gradient_boosting(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "GradientBoosting";
  spec.params = {
      {"n_estimators", ParamKind::U64, std::uint64_t{100}},
      {"learning_rate", ParamKind::F64, 0.1},
      {"max_depth", ParamKind::U64, std::uint64_t{3}},
      {"seed", ParamKind::U64, std::uint64_t{42}},
  };
  spec.class_signature = "(n_estimators=..., learning_rate=..., max_depth=..., seed=...)";
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "GradientBoosting";
  spec.capabilities = GradientBoosting().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<GradientBoosting>();
    learner->max_depth = p.u64("max_depth");  // always a set limit, 0 included
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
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

TORVO_REGISTER_MEMBER(GradientBoosting, torvo::bind::register_gradient_boosting);

// ---- XGBoost -----------------------------------------------------------------------------------

namespace torvo::bind {

namespace {

struct XGBoostObject : LearnerObject {};

XGBObjective resolve_or_raise(const std::string& name, double huber_delta) {
  auto objective = resolve_objective(name, huber_delta);
  if (!objective) raise_py(PyExc_ValueError, unknown_objective_message(name));
  return *objective;
}

void register_xgboost(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "XGBoost";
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
  spec.members = (kCoreMembers & ~kFit) | kBoostingFit | kPredictProba | kFeatureImportances;
  spec.record_kind = "XGBoost";
  spec.capabilities = XGBoost().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.load_doc = kLoadDocClassCall;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<XGBoost>();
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
    learner->max_bins = 256;
    learner->seed = p.u64("seed");
    learner->monotone_constraints = p.optional_i8_list("monotone_constraints");
    return learner;
  };
  spec.apply_fit_options = [](Learner& learner, std::optional<EvalSet> eval_set, std::uint64_t rounds) {
    auto& xgb = static_cast<XGBoost&>(learner);
    xgb.early_stopping_rounds = rounds;
    xgb.eval_set = std::move(eval_set);
  };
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
  spec.categorical_columns = [](const TrainedModel& model) {
    const auto* cb = dynamic_cast<const TrainedCatBoost*>(&model);
    return cb ? std::vector<std::size_t>(cb->cat_features.begin(), cb->cat_features.end()) : std::vector<std::size_t>{};
  };
  define_learner_class<CatBoostObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(CatBoost, torvo::bind::register_catboost);
