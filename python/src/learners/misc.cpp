// The miscellaneous learner classes: ExtremeLearningMachine (with resolve_activation), EBM,
// AdaBoost and QuantileGB.
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/adaboost/adaboost.hpp"
#include "learner/ebm/ebm.hpp"
#include "learner/elm/elm.hpp"
#include "learner/quantile/quantile_gb.hpp"

namespace torvo::bind {

namespace {

struct ExtremeLearningMachineObject : LearnerObject {};
struct EBMObject : LearnerObject {};

// The activation name, compared byte for byte; ValueError for any other text.
Activation resolve_activation(const std::string& name) {
  if (name == "sigmoid") return Activation::Sigmoid;
  if (name == "tanh") return Activation::Tanh;
  if (name == "relu") return Activation::Relu;
  raise_py(PyExc_ValueError, "unknown activation '" + name + "'; expected one of: sigmoid, tanh, relu");
}

void register_extreme_learning_machine(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "ExtremeLearningMachine";
  spec.params = {{"n_hidden", ParamKind::U64, std::uint64_t{100}},
                 {"activation", ParamKind::Str, std::string("sigmoid"),
                  [](const ParamValue& v) { resolve_activation(std::get<std::string>(v)); }},
                 {"regularization", ParamKind::F64, 0.001},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(n_hidden=100, activation=..., regularization=1e-3, seed=42)";
  spec.record_kind = "ExtremeLearningMachine";
  spec.capabilities = ExtremeLearningMachine().properties();
  spec.members = kCoreMembers | kPredictProba;
  spec.load_doc = kLoadDocClassCall;
  spec.get_params_doc = "";
  spec.set_params_doc = "";
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<ExtremeLearningMachine>();
    learner->n_hidden = p.u64("n_hidden");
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
    learner->min_samples_leaf = 2;
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<EBMObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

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
  spec.params = {{"quantile", ParamKind::F64, 0.5},
                 {"n_estimators", ParamKind::U64, std::uint64_t{100}},
                 {"learning_rate", ParamKind::F64, 0.1},
                 {"max_depth", ParamKind::U64, std::uint64_t{3}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(quantile=..., n_estimators=..., learning_rate=..., max_depth=..., seed=...)";
  spec.record_kind = "QuantileGB";
  spec.capabilities = QuantileGB().properties();
  spec.members = kCoreMembers | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<QuantileGB>();
    learner->max_depth = p.u64("max_depth");  // always a set limit from Python
    learner->quantile = p.f64("quantile");
    learner->n_estimators = p.u64("n_estimators");
    learner->learning_rate = p.f64("learning_rate");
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
