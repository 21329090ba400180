// The linear learner classes: LinearRegression, Ridge, Lasso, ElasticNet, LogisticRegression and LinearSVM.
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/linear/linear_regression.hpp"
#include "learner/linear/logistic_regression.hpp"
#include "learner/linear/regularized.hpp"
#include "learner/linear/svm.hpp"

namespace torvo::bind {

namespace {

struct LinearRegressionObject : LearnerObject {};
struct RidgeObject : LearnerObject {};
struct LassoObject : LearnerObject {};
struct ElasticNetObject : LearnerObject {};
struct LogisticRegressionObject : LearnerObject {};
struct LinearSVMObject : LearnerObject {};

// The coordinate-descent settings Python cannot change.
constexpr std::uint64_t kDescentMaxIter = 1000;
// Shared by Lasso and ElasticNet, so both stop under the same iteration cap and tolerance.
constexpr double kDescentTol = 1e-6;

void register_linear_regression(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "LinearRegression";
  spec.class_signature = "()";
  spec.record_kind = "LinearRegression";
  // Capabilities are read from a default-constructed learner, so no Python parameter affects them.
  spec.capabilities = LinearRegression().properties();
  spec.load_doc = kLoadDocClassCall;
  // The Params argument is ignored, matching the empty signature.
  spec.make_learner = [](const Params&) -> std::unique_ptr<Learner> { return std::make_unique<LinearRegression>(); };
  define_learner_class<LinearRegressionObject>(m, std::move(spec));
}

void register_ridge(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "Ridge";
  spec.params = {{"alpha", ParamKind::F64, 1.0}};
  spec.class_signature = "(alpha=1.0)";
  // Ridge, Lasso and ElasticNet all write the RegularizedRegression record kind; every other class
  // here uses its own name.
  spec.record_kind = "RegularizedRegression";
  spec.capabilities = Ridge().properties();
  spec.load_doc = kLoadDocClassCall;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<Ridge>();
    learner->alpha = p.f64("alpha");
    return learner;
  };
  // spec is moved in, so it must be complete before this call.
  define_learner_class<RidgeObject>(m, std::move(spec));
}

// Lasso and ElasticNet load from literal defaults (the shared load docstring) and carry the longer
// properties docstring.
LearnerClassSpec descent_spec(std::string name, const char* id) {
  LearnerClassSpec spec;
  spec.name = std::move(name);
  spec.record_kind = "RegularizedRegression";
  // The result is dereferenced, so id must name a known entry; the two callers pass lasso and
  // elastic_net.
  spec.capabilities = *capabilities_for(id);
  // Both descent classes get feature importances but no predict_proba.
  spec.members = kCoreMembers | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  return spec;
}

void register_lasso(py::module_& m) {
  LearnerClassSpec spec = descent_spec("Lasso", "lasso");
  spec.params = {{"alpha", ParamKind::F64, 1.0}};
  // The signature shows ... where Ridge shows (alpha=1.0), though both default alpha to 1.0.
  spec.class_signature = "(alpha=...)";
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<Lasso>();
    learner->alpha = p.f64("alpha");
    // max_iter and tol are set from the constants above, never from Params.
    learner->max_iter = kDescentMaxIter;
    learner->tol = kDescentTol;
    return learner;
  };
  define_learner_class<LassoObject>(m, std::move(spec));
}

void register_elastic_net(py::module_& m) {
  LearnerClassSpec spec = descent_spec("ElasticNet", "elastic_net");
  spec.params = {{"alpha", ParamKind::F64, 1.0}, {"l1_ratio", ParamKind::F64, 0.5}};
  spec.class_signature = "(alpha=..., l1_ratio=...)";
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<ElasticNet>();
    learner->alpha = p.f64("alpha");
    // alpha and l1_ratio are stored as given; this factory applies no range check.
    learner->l1_ratio = p.f64("l1_ratio");
    learner->max_iter = kDescentMaxIter;
    learner->tol = kDescentTol;
    return learner;
  };
  define_learner_class<ElasticNetObject>(m, std::move(spec));
}

// No hyperparameter reaches Python: the gradient descent's settings are fixed.
void register_logistic_regression(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "LogisticRegression";
  spec.class_signature = "()";
  spec.record_kind = "LogisticRegression";
  spec.capabilities = LogisticRegression().properties();
  // Of the classes here that set members, only LogisticRegression and LinearSVM add predict_proba.
  spec.members = kCoreMembers | kPredictProba;
  spec.load_doc = kLoadDocClassCall;
  spec.make_learner = [](const Params&) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<LogisticRegression>();
    // Fixed optimiser settings: step 0.1, at most 1000 iterations, tolerance 1e-6; the last two
    // equal kDescentMaxIter and kDescentTol but are written out separately.
    learner->learning_rate = 0.1;
    learner->max_iter = 1000;
    learner->tol = 1e-6;
    return learner;
  };
  define_learner_class<LogisticRegressionObject>(m, std::move(spec));
}

void register_linear_svm(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "LinearSVM";
  // LinearSVM exposes its iteration cap and step size, which LogisticRegression fixes; its step
  // defaults to 0.01 against LogisticRegression's 0.1.
  spec.params = {{"c", ParamKind::F64, 1.0},
                 {"max_iter", ParamKind::U64, std::uint64_t{1000}},
                 {"learning_rate", ParamKind::F64, 0.01},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(c=..., max_iter=..., learning_rate=..., seed=...)";
  spec.record_kind = "LinearSVM";
  spec.capabilities = LinearSVM().properties();
  // LinearSVM gets all three member groups used in this file: core, predict_proba and feature
  // importances.
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  // Every Python parameter is read into the learner, one field each.
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<LinearSVM>();
    learner->c = p.f64("c");
    learner->max_iter = p.u64("max_iter");
    learner->learning_rate = p.f64("learning_rate");
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<LinearSVMObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

// Each macro pairs a class name with its register function; the names match each spec.name.
TORVO_REGISTER_MEMBER(LinearRegression, torvo::bind::register_linear_regression);
TORVO_REGISTER_MEMBER(Ridge, torvo::bind::register_ridge);
TORVO_REGISTER_MEMBER(Lasso, torvo::bind::register_lasso);
TORVO_REGISTER_MEMBER(ElasticNet, torvo::bind::register_elastic_net);
TORVO_REGISTER_MEMBER(LogisticRegression, torvo::bind::register_logistic_regression);
TORVO_REGISTER_MEMBER(LinearSVM, torvo::bind::register_linear_svm);
