/*
 * Builds every registry learner with fixed default settings: typed builders exported for
 * composites that change fields, and private builders that return the boxed base type. The
 * builders sit in kBuilders in the same order as registry_learner_ids(). learner_from_id finds an
 * identifier's position by a linear scan and calls the builder at that position, so each call
 * constructs a new object and two calls never share a learner. joined_learner_ids reads the same
 * identifier list to format messages.
 */
#include "registry/registry.hpp"
#include "registry/default_learners.hpp"

#include <cstddef>
#include <iterator>
#include <limits>

#include "learner/adaboost/adaboost.hpp"
#include "learner/capability_rows.hpp"
#include "learner/catboost/catboost.hpp"
#include "learner/deep_forest/deep_forest.hpp"
#include "learner/ebm/ebm.hpp"
#include "learner/elm/elm.hpp"
#include "learner/knn/knn.hpp"
#include "learner/naive_bayes/gaussian_nb.hpp"
#include "learner/hist/lightgbm.hpp"
#include "learner/hist/xgboost.hpp"
#include "learner/linear/linear_regression.hpp"
#include "learner/linear/logistic_regression.hpp"
#include "learner/linear/regularized.hpp"
#include "learner/linear/svm.hpp"
#include "learner/quantile/quantile_gb.hpp"
#include "learner/quantile_forest/quantile_forest.hpp"
#include "learner/mondrian/mondrian.hpp"
#include "learner/oblique/oblique.hpp"
#include "learner/streaming/adaptive_rf.hpp"
#include "learner/streaming/hoeffding_tree.hpp"
#include "learner/tree/decision_tree.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/max_features.hpp"
#include "learner/tree/random_forest.hpp"

namespace torvo {

// ---- default configurations --------------------------------------------------------------------
// One builder per learner, filling every setting of its registry row; every seed is 42.
// These defaults differ from the Python classes' on purpose (e.g. max_depth unlimited for trees).
// First the ones other composites start from (registry/default_learners.hpp), then the rest.

namespace {

// Shared by the two CART-style forests so that both get identical settings: unlimited depth, the
// default feature-subset rule, 100 trees, the smallest split and leaf sizes (2 and 1), and seed
// 42.
template <class Forest>
std::unique_ptr<Forest> cart_forest() {
  auto l = std::make_unique<Forest>();
  l->max_depth = std::nullopt;
  l->max_features = MaxFeatures::default_rule();
  l->n_estimators = 100;
  l->min_samples_split = 2;
  l->min_samples_leaf = 1;
  l->seed = 42;
  return l;
}

}  // namespace

// Sets only the depth, split and leaf limits; every other field, a seed included, keeps its
// constructor value.
std::unique_ptr<DecisionTree> default_decision_tree() {
  auto l = std::make_unique<DecisionTree>();
  l->max_depth = std::nullopt;
  l->min_samples_split = 2;
  l->min_samples_leaf = 1;
  return l;
}

std::unique_ptr<RandomForest> default_random_forest() { return cart_forest<RandomForest>(); }

// Differs from the random forest only in the type passed to cart_forest, so a change there moves
// both.
std::unique_ptr<ExtraTrees> default_extra_trees() { return cart_forest<ExtraTrees>(); }

// Early stopping is set to 0 rounds and cat_features is emptied; a composite holding the typed
// pointer can fill the categorical columns before fitting.
std::unique_ptr<CatBoost> default_catboost() {
  auto l = std::make_unique<CatBoost>();
  l->n_estimators = 100;
  l->learning_rate = 0.1;
  l->depth = 6;
  l->lambda_ = 1.0;
  l->prior_weight = 1.0;
  l->max_bins = 64;
  l->seed = 42;
  l->early_stopping_rounds = 0;
  l->cat_features.clear();  // the task's categorical columns
  return l;
}

// Its learning rate of 0.3 is higher than the 0.1 of the other boosters here, and the objective is
// squared error unless a caller replaces it on the typed pointer.
std::unique_ptr<XGBoost> default_xgboost() {
  auto l = std::make_unique<XGBoost>();
  l->n_estimators = 100;
  l->learning_rate = 0.3;
  l->max_depth = 6;
  l->lambda_ = 1.0;
  l->alpha = 0.0;
  l->gamma = 0.0;
  l->subsample = 1.0;
  l->colsample_bytree = 1.0;
  l->min_child_weight = 1.0;
  l->max_bins = 256;
  l->early_stopping_rounds = 0;
  l->seed = 42;
  l->objective = XGBObjective::squared_error();
  return l;
}

// Depth is left unset while num_leaves is 31, and lambda_ is 0.0 where the other boosters here use
// 1.0.
std::unique_ptr<LightGBM> default_lightgbm() {
  auto l = std::make_unique<LightGBM>();
  l->max_depth = std::nullopt;
  l->n_estimators = 100;
  l->learning_rate = 0.1;
  l->num_leaves = 31;
  l->lambda_ = 0.0;
  l->min_child_weight = 1.0;
  l->top_rate = 1.0;
  l->other_rate = 0.0;
  l->max_bins = 255;
  l->subsample = 1.0;
  l->colsample_bytree = 1.0;
  l->seed = 42;
  l->early_stopping_rounds = 0;
  return l;
}

// Sets alpha alone; every other field keeps its constructor value.
std::unique_ptr<Ridge> default_ridge() {
  auto l = std::make_unique<Ridge>();
  l->alpha = 1.0;
  return l;
}

std::unique_ptr<KNearestNeighbors> default_knn() {
  auto l = std::make_unique<KNearestNeighbors>();
  l->k = 5;
  return l;
}

namespace {

// The learner a typed default builder makes, boxed as the registry rows hand it out.
template <auto Build>
LearnerPtr boxed() {
  // Returning the derived unique_ptr as LearnerPtr converts it to the base, so boxed<f> is a plain
  // LearnerPtr (*)() function that kBuilders can hold, without a second copy of the typed
  // builder's settings.
  return Build();
}

// Shallow trees (depth 3), unlike the unlimited-depth forests, with the same split and leaf sizes.
LearnerPtr gradient_boosting() {
  auto l = std::make_unique<GradientBoosting>();
  l->max_depth = 3;
  l->n_estimators = 100;
  l->learning_rate = 0.1;
  l->min_samples_split = 2;
  l->min_samples_leaf = 1;
  l->subsample = 1.0;
  l->seed = 42;
  return l;
}

// Nothing is set: every field keeps its constructor value.
LearnerPtr linear_regression() { return std::make_unique<LinearRegression>(); }

LearnerPtr lasso() {
  auto l = std::make_unique<Lasso>();
  l->alpha = 1.0;
  l->max_iter = 1000;
  l->tol = 1e-6;
  return l;
}

// Shares alpha, the iteration cap and the tolerance with lasso, and adds an l1_ratio of 0.5.
LearnerPtr elastic_net() {
  auto l = std::make_unique<ElasticNet>();
  l->alpha = 1.0;
  l->l1_ratio = 0.5;
  l->max_iter = 1000;
  l->tol = 1e-6;
  return l;
}

LearnerPtr logistic_regression() {
  auto l = std::make_unique<LogisticRegression>();
  l->learning_rate = 0.1;
  l->max_iter = 1000;
  l->tol = 1e-6;
  return l;
}

// The only linear learner here given a seed; its step size of 0.01 is a tenth of logistic
// regression's.
LearnerPtr linear_svm() {
  auto l = std::make_unique<LinearSVM>();
  l->c = 1.0;
  l->max_iter = 1000;
  l->learning_rate = 0.01;
  l->seed = 42;
  return l;
}

LearnerPtr elm() {
  auto l = std::make_unique<ExtremeLearningMachine>();
  l->n_hidden = 100;
  l->activation = Activation::Sigmoid;
  l->regularization = 0.001;
  l->seed = 42;
  return l;
}

LearnerPtr adaptive_random_forest() {
  auto l = std::make_unique<AdaptiveRandomForest>();  // its generator seeded from 42
  l->max_depth = std::nullopt;
  return l;
}

LearnerPtr mondrian_forest() {
  auto l = std::make_unique<MondrianForest>();
  l->n_trees = 10;
  l->lifetime = std::numeric_limits<double>::infinity();
  l->seed = 42;
  return l;
}

// Passes to the constructor the same infinite value and seed 42 that mondrian_forest assigns to
// lifetime and seed.
LearnerPtr mondrian_tree() { return std::make_unique<MondrianTree>(std::numeric_limits<double>::infinity(), 42); }

// Both unlimited in depth, ceil(sqrt(p)) features per projection.
template <class ObliqueLearner>
std::unique_ptr<ObliqueLearner> oblique_defaults() {
  // Settings shared by the oblique tree and forest; the forest then adds only n_estimators, so the
  // two stay in step when these change.
  auto l = std::make_unique<ObliqueLearner>();
  l->max_depth = std::nullopt;
  l->features_per_projection = std::nullopt;
  l->min_samples_split = 2;
  l->min_samples_leaf = 1;
  l->n_projections = 10;
  l->seed = 42;
  return l;
}

LearnerPtr oblique_forest() {
  auto l = oblique_defaults<ObliqueForest>();
  l->n_estimators = 100;
  return l;
}

LearnerPtr oblique_tree() { return oblique_defaults<ObliqueTree>(); }

LearnerPtr hoeffding_tree() {
  auto l = std::make_unique<HoeffdingTree>();
  l->delta = 1e-7;
  l->grace_period = 200;
  l->max_depth = std::nullopt;
  return l;
}

LearnerPtr adaboost() {
  auto l = std::make_unique<AdaBoost>();
  l->n_estimators = 50;
  l->learning_rate = 1.0;
  return l;
}

LearnerPtr quantile_gb() {
  auto l = std::make_unique<QuantileGB>();
  l->max_depth = 3;
  l->quantile = 0.5;
  l->n_estimators = 100;
  l->learning_rate = 0.1;
  l->min_samples_split = 2;
  l->min_samples_leaf = 1;
  l->seed = 42;
  return l;
}

// Its leaf minimum of 5 is larger than the 1 of the other forests, and no min_samples_split is
// set.
LearnerPtr quantile_forest() {
  auto l = std::make_unique<QuantileForest>();
  l->max_depth = std::nullopt;
  l->max_features = MaxFeatures::default_rule();
  l->n_estimators = 100;
  l->min_samples_leaf = 5;
  l->seed = 42;
  return l;
}

LearnerPtr ebm() {
  auto l = std::make_unique<EBM>();
  l->max_depth = 3;
  l->n_rounds = 100;
  l->learning_rate = 0.01;
  l->min_samples_leaf = 2;
  l->seed = 42;
  return l;
}

LearnerPtr deep_forest() {
  auto l = std::make_unique<DeepForest>();
  l->n_forests_per_type = 2;
  l->n_estimators_per_forest = 100;
  l->max_depth = 10;
  l->cv_folds = 3;
  l->max_layers = 10;
  l->early_stopping_rounds = 2;
  l->seed = 42;
  return l;
}

LearnerPtr gaussian_nb() { return std::make_unique<GaussianNB>(); }

// ---- the registry rows -------------------------------------------------------------------------
// Position i builds registry_learner_ids()[i].
using LearnerBuilder = LearnerPtr (*)();

// Kept in alphabetical identifier order, which must match registry_learner_ids() entry for entry,
// because learner_from_id uses the position of a matched identifier as the index here. A new
// learner needs its builder inserted at the same position as its identifier and capability row.
// Boxed entries reuse the exported typed builders, so those builders and the registry cannot
// disagree.
constexpr LearnerBuilder kBuilders[] = {
    &adaboost,                       // adaboost
    &adaptive_random_forest,         // adaptive_random_forest
    &boxed<default_catboost>,        // catboost
    &boxed<default_decision_tree>,   // decision_tree
    &deep_forest,                    // deep_forest
    &ebm,                            // ebm
    &elastic_net,                    // elastic_net
    &elm,                            // elm
    &boxed<default_extra_trees>,     // extra_trees
    &gaussian_nb,                    // gaussian_nb
    &gradient_boosting,              // gradient_boosting
    &hoeffding_tree,                 // hoeffding_tree
    &boxed<default_knn>,             // knn
    &lasso,                          // lasso
    &boxed<default_lightgbm>,        // lightgbm
    &linear_regression,              // linear_regression
    &linear_svm,                     // linear_svm
    &logistic_regression,            // logistic_regression
    &mondrian_forest,                // mondrian_forest
    &mondrian_tree,                  // mondrian_tree
    &oblique_forest,                 // oblique_forest
    &oblique_tree,                   // oblique_tree
    &quantile_forest,                // quantile_forest
    &quantile_gb,                    // quantile_gb
    &boxed<default_random_forest>,   // random_forest
    &boxed<default_ridge>,           // ridge
    &boxed<default_xgboost>,         // xgboost
};
// Catches a table that gained or lost a row, but not two rows swapped; the order is kept only by
// the trailing comments.
static_assert(std::size(kBuilders) == std::size(capability_rows::kCapabilities),
              "one default builder per capability row, in the same order");

}  // namespace

// Scans the identifiers in table order and calls the builder at the matched position. A miss over
// the whole list falls through to the error, which names the composites that cannot be built from
// an identifier alone.
Result<LearnerPtr> learner_from_id(std::string_view id) {
  const auto ids = registry_learner_ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != id) continue;  // length first, then bytes
    return kBuilders[i]();
  }
  return TorvoError::invalid_parameter(
      "unknown learner id \"" + std::string(id) +
      "\" (or not registry-constructible: ensembles like bagging/stacking/dynamic_ensemble/kriging_hybrid need a "
      "base-learner factory, and geo_xgboost needs training coordinates)");
}

// For identifiers adaboost and adaptive_random_forest this gives "adaboost,
// adaptive_random_forest": the separator goes in front of every identifier but the first, and an
// empty list gives an empty string.
std::string joined_learner_ids() {
  std::string out;
  for (std::string_view id : registry_learner_ids()) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

}  // namespace torvo
