// The linear learner classes: LinearRegression and Ridge.
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/linear/linear_regression.hpp"
#include "learner/linear/regularized.hpp"

namespace torvo::bind {

namespace {

struct LinearRegressionObject : LearnerObject {};
struct RidgeObject : LearnerObject {};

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

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(LinearRegression, torvo::bind::register_linear_regression);
TORVO_REGISTER_MEMBER(Ridge, torvo::bind::register_ridge);
