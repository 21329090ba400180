// The CART forest classes: RandomForest (bagged trees) and ExtraTrees (extremely randomised trees).
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learners/tree_class_checks.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/random_forest.hpp"

namespace torvo::bind {

namespace {

// Python exposes n_estimators, max_depth and seed; the other settings are fixed.
template <class Forest>
std::unique_ptr<Learner> make_forest(const Params& p) {
  const auto max_depth = p.optional_u64("max_depth");
  // Only a set depth of 0 is refused, and before any learner is built; an empty max_depth, as from
  // None, passes through and is stored empty.
  refuse_zero_depth(max_depth);
  auto learner = std::make_unique<Forest>();
  learner->max_depth = max_depth;
  // Every tree uses the default feature-sampling rule, a node needs at least 2 samples to split
  // and a leaf may hold 1; none of these reaches Python.
  learner->max_features = MaxFeatures::default_rule();
  learner->n_estimators = p.u64("n_estimators");
  learner->min_samples_split = 2;
  learner->min_samples_leaf = 1;
  learner->seed = p.u64("seed");
  return learner;
}

LearnerClassSpec forest_spec(std::string name) {
  LearnerClassSpec spec;
  // record_kind is copied before the move on the next line, which leaves name moved-from.
  spec.record_kind = name;
  spec.name = std::move(name);
  // max_depth defaults to 10, so a forest made with no arguments is depth-limited.
  spec.params = {{"n_estimators", ParamKind::U64, std::uint64_t{100}},
                 {"max_depth", ParamKind::OptionalU64, std::uint64_t{10}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(n_estimators=100, max_depth=10, seed=42)";
  spec.capabilities = forest_capabilities();
  spec.properties_doc = kPropertiesDocShort;
  return spec;
}

struct RandomForestObject : LearnerObject {};
struct ExtraTreesObject : LearnerObject {};

void register_random_forest(py::module_& m) {
  LearnerClassSpec spec = forest_spec("RandomForest");
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  // Both classes share make_forest and forest_spec; only the learner type and the member flags
  // differ.
  spec.make_learner = make_forest<RandomForest>;
  define_learner_class<RandomForestObject>(m, std::move(spec));
}

void register_extra_trees(py::module_& m) {
  LearnerClassSpec spec = forest_spec("ExtraTrees");
  spec.members = kCoreMembers;  // no predict_proba, no feature_importances_
  spec.make_learner = make_forest<ExtraTrees>;
  define_learner_class<ExtraTreesObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(RandomForest, torvo::bind::register_random_forest);
TORVO_REGISTER_MEMBER(ExtraTrees, torvo::bind::register_extra_trees);
