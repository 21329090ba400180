// The DeepForest class: the cascade of random and extra-trees forests, classification only.
#include <algorithm>

#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learner/deep_forest/deep_forest.hpp"

namespace torvo::bind {

namespace {

struct DeepForestObject : LearnerObject {};

void register_deep_forest(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "DeepForest";
  spec.params = {{"n_forests_per_type", ParamKind::U64, std::uint64_t{2}},
                 {"n_estimators_per_forest", ParamKind::U64, std::uint64_t{100}},
                 {"max_depth", ParamKind::U64, std::uint64_t{10}},
                 {"cv_folds", ParamKind::U64, std::uint64_t{3}},
                 {"max_layers", ParamKind::U64, std::uint64_t{10}},
                 {"early_stopping_rounds", ParamKind::U64, std::uint64_t{2}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature =
      "(n_forests_per_type=..., n_estimators_per_forest=..., max_depth=..., cv_folds=..., max_layers=..., "
      "early_stopping_rounds=..., seed=...)";
  // Adds probability prediction and feature importances to the core members.
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "DeepForest";
  // The "deep_forest" capabilities entry is dereferenced without a check, so that entry is
  // expected to exist.
  spec.capabilities = *capabilities_for("deep_forest");
  spec.properties_doc = kPropertiesDocLong;
  // The counts are raised to the least that still trains; get_params keeps reporting the values given.
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<DeepForest>();
    // A count of 0 becomes 1 here, so at least one forest of each type is built.
    learner->n_forests_per_type = std::max<std::uint64_t>(p.u64("n_forests_per_type"), 1);
    learner->n_estimators_per_forest = std::max<std::uint64_t>(p.u64("n_estimators_per_forest"), 1);
    // Unlike the counts around it, max_depth is passed through unchanged, including 0.
    learner->max_depth = p.u64("max_depth");
    // Cross-validation needs at least two folds, so cv_folds values of 0 or 1 become 2; for
    // example, cv_folds=1 trains with 2 folds.
    learner->cv_folds = std::max<std::uint64_t>(p.u64("cv_folds"), 2);
    learner->max_layers = std::max<std::uint64_t>(p.u64("max_layers"), 1);
    learner->early_stopping_rounds = std::max<std::uint64_t>(p.u64("early_stopping_rounds"), 1);
    learner->seed = p.u64("seed");
    return learner;
  };
  // The spec is moved into the class definition, so it is not used after this call.
  define_learner_class<DeepForestObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

// Pairs the DeepForest name with the function that defines its Python class.
TORVO_REGISTER_MEMBER(DeepForest, torvo::bind::register_deep_forest);
