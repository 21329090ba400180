// The linear learner classes: LinearRegression, Ridge, Lasso and ElasticNet.
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/linear/linear_regression.hpp"
#include "learner/linear/regularized.hpp"

namespace torvo::bind {

namespace {

struct LinearRegressionObject : LearnerObject {};
struct RidgeObject : LearnerObject {};
struct LassoObject : LearnerObject {};
struct ElasticNetObject : LearnerObject {};

// The coordinate-descent settings Python cannot change.
constexpr std::uint64_t kDescentMaxIter = 1000;
constexpr double kDescentTol = 1e-6;

void register_linear_regression(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "LinearRegression";
  spec.class_signature = "()";
  spec.record_kind = "LinearRegression";
  spec.capabilities = LinearRegression().properties();
  spec.load_doc = kLoadDocClassCall;
  spec.make_learner = [](const Params&) -> std::unique_ptr<Learner> { return std::make_unique<LinearRegression>(); };
  define_learner_class<LinearRegressionObject>(m, std::move(spec));
}

void register_ridge(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "Ridge";
  spec.params = {{"alpha", ParamKind::F64, 1.0}};
  spec.class_signature = "(alpha=1.0)";
  spec.record_kind = "RegularizedRegression";
  spec.capabilities = Ridge().properties();
  spec.load_doc = kLoadDocClassCall;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<Ridge>();
    learner->alpha = p.f64("alpha");
    return learner;
  };
  define_learner_class<RidgeObject>(m, std::move(spec));
}

// Lasso and ElasticNet load from literal defaults (the shared load docstring) and carry the longer
// properties docstring.
LearnerClassSpec descent_spec(std::string name, const char* id) {
  LearnerClassSpec spec;
  spec.name = std::move(name);
  spec.record_kind = "RegularizedRegression";
  spec.capabilities = *capabilities_for(id);
  spec.members = kCoreMembers | kFeatureImportances;
  spec.properties_doc = kPropertiesDocLong;
  return spec;
}

void register_lasso(py::module_& m) {
  LearnerClassSpec spec = descent_spec("Lasso", "lasso");
  spec.params = {{"alpha", ParamKind::F64, 1.0}};
  spec.class_signature = "(alpha=...)";
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<Lasso>();
    learner->alpha = p.f64("alpha");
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
    learner->l1_ratio = p.f64("l1_ratio");
    learner->max_iter = kDescentMaxIter;
    learner->tol = kDescentTol;
    return learner;
  };
  define_learner_class<ElasticNetObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(LinearRegression, torvo::bind::register_linear_regression);
TORVO_REGISTER_MEMBER(Ridge, torvo::bind::register_ridge);
TORVO_REGISTER_MEMBER(Lasso, torvo::bind::register_lasso);
TORVO_REGISTER_MEMBER(ElasticNet, torvo::bind::register_elastic_net);
