// The gradient-boosting learner class.
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/tree/gradient_boosting.hpp"

namespace torvo::bind {

namespace {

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
