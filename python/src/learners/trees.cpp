// The CART tree learner classes.
#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learners/tree_class_checks.hpp"
#include "learner/tree/decision_tree.hpp"

namespace torvo::bind {

namespace {

struct DecisionTreeObject : LearnerObject {};

void register_decision_tree(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "DecisionTree";
  spec.params = {{"max_depth", ParamKind::OptionalU64, std::uint64_t{10}}};
  spec.class_signature = "(max_depth=10)";
  spec.members = kCoreMembers;  // no predict_proba, no feature_importances_
  spec.record_kind = "DecisionTree";
  spec.capabilities = DecisionTree::capabilities();
  spec.properties_doc = kPropertiesDocShort;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    const auto max_depth = p.optional_u64("max_depth");
    refuse_zero_depth(max_depth);
    auto learner = std::make_unique<DecisionTree>();
    learner->max_depth = max_depth;
    learner->min_samples_split = 2;
    learner->min_samples_leaf = 1;
    return learner;
  };
  define_learner_class<DecisionTreeObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

TORVO_REGISTER_MEMBER(DecisionTree, torvo::bind::register_decision_tree);
