// The tree learner classes: CART, Hoeffding tree, adaptive random forest, Mondrian forest and the
// oblique tree and forest.
#include <algorithm>
#include <limits>

#include "common/errors.hpp"
#include "common/learner_members.hpp"
#include "common/registration.hpp"
#include "learners/tree_class_checks.hpp"
#include "learner/mondrian/mondrian.hpp"
#include "learner/oblique/oblique.hpp"
#include "learner/streaming/adaptive_rf.hpp"
#include "learner/streaming/hoeffding_tree.hpp"
#include "learner/tree/decision_tree.hpp"

namespace torvo::bind {

namespace {

// An empty subclass that gives define_learner_class a C++ type of its own for this Python class;
// it adds no state to LearnerObject.
struct DecisionTreeObject : LearnerObject {};

void register_decision_tree(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "DecisionTree";
  // This is the only depth parameter in this file read with optional_u64, and that value is what
  // refuse_zero_depth checks and what max_depth receives.
  spec.params = {{"max_depth", ParamKind::OptionalU64, std::uint64_t{10}}};
  spec.class_signature = "(max_depth=10)";
  spec.members = kCoreMembers;  // no predict_proba, no feature_importances_
  spec.record_kind = "DecisionTree";
  // Capabilities come from a static call on DecisionTree, while every other class here reads
  // properties() from a default-constructed instance.
  spec.capabilities = DecisionTree::capabilities();
  spec.properties_doc = kPropertiesDocShort;
  // make_learner builds a fresh learner from the bound Params each time it runs, so the checks
  // inside it apply on every construction.
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    const auto max_depth = p.optional_u64("max_depth");
    // A depth of zero is refused before any DecisionTree is allocated, so a failed construction
    // builds nothing.
    refuse_zero_depth(max_depth);
    auto learner = std::make_unique<DecisionTree>();
    learner->max_depth = max_depth;
    // The split and leaf minimums are fixed at 2 and 1 and are not offered as Python parameters.
    learner->min_samples_split = 2;
    learner->min_samples_leaf = 1;
    return learner;
  };
  define_learner_class<DecisionTreeObject>(m, std::move(spec));
}

struct HoeffdingTreeObject : LearnerObject {};

// The class docstring for HoeffdingTree: grace_period's streaming default can leave a small batch
// fit with no split at all.
constexpr const char* kHoeffdingDoc =
    "Streaming (incremental) decision tree, exposed here batch-only (fit/predict, not partial_fit/predict_one). "
    "`grace_period` (default 200) is the minimum samples a leaf must see before a split is even considered -- a "
    "streaming-oriented default. Fitting a single small batch (n well under grace_period) means the tree may never "
    "split at all, silently degrading to a majority-class predictor. For batch datasets with n in the hundreds or "
    "low thousands, pass a much smaller grace_period (e.g. max(10, n // 10)), or prefer RandomForest/ExtraTrees for "
    "non-streaming use cases.";

void register_hoeffding_tree(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "HoeffdingTree";
  // Both parameters are plain U64, unlike DecisionTree's optional depth, so HoeffdingTree cannot
  // be given an unlimited depth.
  spec.params = {{"grace_period", ParamKind::U64, std::uint64_t{200}},
                 {"max_depth", ParamKind::U64, std::uint64_t{10}}};
  spec.class_signature = "(grace_period=..., max_depth=...)";
  spec.class_doc = kHoeffdingDoc;
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "HoeffdingTree";
  // Building a default HoeffdingTree here reads its properties once, when the class is registered,
  // not per instance.
  spec.capabilities = HoeffdingTree().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<HoeffdingTree>();
    // The split confidence is fixed at 1e-7 for this class; AdaptiveRandomForest exposes the same
    // default as split_confidence.
    learner->delta = 1e-7;
    learner->grace_period = p.u64("grace_period");  // 0 is refused by the learner
    learner->max_depth = p.u64("max_depth");        // always a set limit
    return learner;
  };
  define_learner_class<HoeffdingTreeObject>(m, std::move(spec));
}

struct AdaptiveRandomForestObject : LearnerObject {};

constexpr const char* kAdaptiveForestDoc =
    "Streaming ensemble of Hoeffding trees with ADWIN concept-drift detection, exposed here batch-only "
    "(fit/predict). `grace_period` (default 200, same streaming-oriented default as HoeffdingTree) is the minimum "
    "samples a leaf must see before splitting -- on a small batch dataset (n in the hundreds), trees may never "
    "split, degrading to near-chance accuracy silently. For batch use with n well under a few thousand, pass a "
    "much smaller grace_period (e.g. max(10, n // 10)), or prefer RandomForest/ExtraTrees.";

void register_adaptive_random_forest(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "AdaptiveRandomForest";
  // Eight parameters, each copied into a field of the same name in make_learner, except seed,
  // which goes through with_seed.
  spec.params = {{"n_trees", ParamKind::U64, std::uint64_t{10}},
                 {"lambda_", ParamKind::F64, 6.0},
                 {"delta_warning", ParamKind::F64, 0.01},
                 {"delta_drift", ParamKind::F64, 0.001},
                 {"split_confidence", ParamKind::F64, 1e-7},
                 {"grace_period", ParamKind::U64, std::uint64_t{200}},
                 {"max_depth", ParamKind::U64, std::uint64_t{10}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature =
      "(n_trees=..., lambda_=..., delta_warning=..., delta_drift=..., split_confidence=..., grace_period=..., "
      "max_depth=..., seed=...)";
  spec.class_doc = kAdaptiveForestDoc;
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "AdaptiveRandomForest";
  spec.capabilities = AdaptiveRandomForest().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<AdaptiveRandomForest>();
    // For example, n_trees=0 gives max(0, 1) = 1 tree rather than a refusal.
    learner->n_trees = std::max<std::uint64_t>(p.u64("n_trees"), 1);  // at least one member
    learner->lambda_ = p.f64("lambda_");
    learner->delta_warning = p.f64("delta_warning");
    learner->delta_drift = p.f64("delta_drift");
    learner->split_confidence = p.f64("split_confidence");
    learner->grace_period = p.u64("grace_period");
    learner->max_depth = p.u64("max_depth");
    // The seed is applied through with_seed, not assigned to a field as MondrianForest's seed is.
    learner->with_seed(p.u64("seed"));
    return learner;
  };
  define_learner_class<AdaptiveRandomForestObject>(m, std::move(spec));
}

struct MondrianForestObject : LearnerObject {};

void register_mondrian_forest(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "MondrianForest";
  spec.params = {{"n_trees", ParamKind::U64, std::uint64_t{10}},
                 {"lifetime", ParamKind::F64, std::numeric_limits<double>::infinity()},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(n_trees=..., lifetime=..., seed=...)";
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "MondrianForest";
  spec.capabilities = MondrianForest().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<MondrianForest>();
    // As with AdaptiveRandomForest, n_trees=0 becomes one tree instead of an error.
    learner->n_trees = std::max<std::uint64_t>(p.u64("n_trees"), 1);  // at least one tree
    learner->lifetime = p.f64("lifetime");                              // refused at fit when below 0
    learner->seed = p.u64("seed");
    return learner;
  };
  define_learner_class<MondrianForestObject>(m, std::move(spec));
}

struct ObliqueTreeObject : LearnerObject {};
// Like ObliqueTreeObject, an empty subclass that only gives this Python class its own C++ type.
struct ObliqueForestObject : LearnerObject {};

// The settings both oblique classes fix: an always-set depth limit, ceil(sqrt(p)) features per
// projection, splits of at least 2 rows into leaves of at least 1.
void set_oblique_settings(ObliqueSettings& learner, const Params& p) {
  // Both oblique specs must declare max_depth, n_projections and seed, because this function reads
  // all three from Params.
  learner.max_depth = p.u64("max_depth");
  // nullopt here stands for the ceil(sqrt(p)) default given in the comment above the function.
  learner.features_per_projection = std::nullopt;
  learner.min_samples_split = 2;
  learner.min_samples_leaf = 1;
  learner.n_projections = p.u64("n_projections");
  learner.seed = p.u64("seed");
}

void register_oblique_tree(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "ObliqueTree";
  spec.params = {{"max_depth", ParamKind::U64, std::uint64_t{10}},
                 {"n_projections", ParamKind::U64, std::uint64_t{10}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(max_depth=..., n_projections=..., seed=...)";
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "ObliqueTree";
  spec.capabilities = ObliqueTree().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<ObliqueTree>();
    // ObliqueTree is passed as ObliqueSettings&, so the shared settings are written through that
    // base.
    set_oblique_settings(*learner, p);
    return learner;
  };
  define_learner_class<ObliqueTreeObject>(m, std::move(spec));
}

void register_oblique_forest(py::module_& m) {
  LearnerClassSpec spec;
  spec.name = "ObliqueForest";
  // The forest's size is named n_estimators, with a default of 100, where the streaming and
  // Mondrian forests use n_trees with a default of 10.
  spec.params = {{"n_estimators", ParamKind::U64, std::uint64_t{100}},
                 {"max_depth", ParamKind::U64, std::uint64_t{10}},
                 {"n_projections", ParamKind::U64, std::uint64_t{10}},
                 {"seed", ParamKind::U64, std::uint64_t{42}}};
  spec.class_signature = "(n_estimators=..., max_depth=..., n_projections=..., seed=...)";
  spec.members = kCoreMembers | kPredictProba | kFeatureImportances;
  spec.record_kind = "ObliqueForest";
  spec.capabilities = ObliqueForest().properties();
  spec.properties_doc = kPropertiesDocLong;
  spec.make_learner = [](const Params& p) -> std::unique_ptr<Learner> {
    auto learner = std::make_unique<ObliqueForest>();
    learner->n_estimators = p.u64("n_estimators");  // 0 is refused by the learner
    // The forest sets n_estimators first; set_oblique_settings writes only the shared fields and
    // leaves it untouched.
    set_oblique_settings(*learner, p);
    return learner;
  };
  define_learner_class<ObliqueForestObject>(m, std::move(spec));
}

}  // namespace

}  // namespace torvo::bind

// The order of these lines does not set the order in the module: PyInit__torvo walks kMemberOrder
// and looks each name up in member_registry.
TORVO_REGISTER_MEMBER(DecisionTree, torvo::bind::register_decision_tree);
TORVO_REGISTER_MEMBER(AdaptiveRandomForest, torvo::bind::register_adaptive_random_forest);
TORVO_REGISTER_MEMBER(MondrianForest, torvo::bind::register_mondrian_forest);
TORVO_REGISTER_MEMBER(HoeffdingTree, torvo::bind::register_hoeffding_tree);
TORVO_REGISTER_MEMBER(ObliqueTree, torvo::bind::register_oblique_tree);
TORVO_REGISTER_MEMBER(ObliqueForest, torvo::bind::register_oblique_forest);
