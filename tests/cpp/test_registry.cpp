/*
 * Checks the learner registry against a fixed table of default settings. Each identifier must
 * build a learner whose id, printed settings and capability properties equal the table row and
 * capabilities_for. settings_text turns any built learner into comparable text by trying one
 * dynamic_cast per learner type. Other tests check that the registry ids and the table cover each
 * other, and that lookup rejects near-miss and composite identifiers with one message. They also
 * check the joined id list's order and separators, and that building learners from many parallel
 * tasks gives identical results. One test trains the xgboost row end to end on a three-class task.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "learner/adaboost/adaboost.hpp"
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
#include "learner/tree/random_forest.hpp"
#include "platform/parallel.hpp"
#include "registry/registry.hpp"

using namespace torvo;

namespace {

// An empty optional prints as "none", which is how the table writes unlimited depths such as
// max_depth=none.
std::string depth_text(const std::optional<std::uint64_t>& d) { return d ? std::to_string(*d) : "none"; }

// RandomForest and ExtraTrees are both printed through this, by being passed as ForestSettings.
// max_features prints only whether its kind is Default, not any other value.
std::string forest_text(const ForestSettings& f) {
  std::ostringstream s;
  s << "max_depth=" << depth_text(f.max_depth)
    << " max_features=" << (f.max_features.kind == MaxFeatures::Kind::Default ? "default" : "other")
    << " n_estimators=" << f.n_estimators << " min_samples_split=" << f.min_samples_split
    << " min_samples_leaf=" << f.min_samples_leaf << " seed=" << f.seed;
  return s.str();
}

// Every setting of a built learner as text; each learner type has its branch here.
std::string settings_text(const Learner& l) {
  // The first cast that succeeds wins, so a learner derived from a type listed earlier would print
  // with that earlier branch. Doubles use default stream formatting, which is why rows read
  // learning_rate=1 for 1.0, split_confidence=1e-07 for 1e-7 and lifetime=inf for infinity.
  std::ostringstream s;
  if (auto* t = dynamic_cast<const DecisionTree*>(&l)) {
    s << "max_depth=" << depth_text(t->max_depth) << " min_samples_split=" << t->min_samples_split
      << " min_samples_leaf=" << t->min_samples_leaf;
  } else if (auto* f = dynamic_cast<const RandomForest*>(&l)) {
    s << "RandomForest " << forest_text(*f);
  } else if (auto* e = dynamic_cast<const ExtraTrees*>(&l)) {
    s << "ExtraTrees " << forest_text(*e);
  } else if (auto* g = dynamic_cast<const GradientBoosting*>(&l)) {
    s << "max_depth=" << depth_text(g->max_depth) << " n_estimators=" << g->n_estimators
      << " learning_rate=" << g->learning_rate << " min_samples_split=" << g->min_samples_split
      << " min_samples_leaf=" << g->min_samples_leaf << " subsample=" << g->subsample << " seed=" << g->seed;
  } else if (auto* x = dynamic_cast<const XGBoost*>(&l)) {
    // Optional members print only has_value(), and a bool streams as 0 or 1. The objective prints
    // as the integer of its kind, so the table's objective=0 is the enum's first value.
    s << "n_estimators=" << x->n_estimators << " learning_rate=" << x->learning_rate << " max_depth=" << x->max_depth
      << " lambda=" << x->lambda_ << " alpha=" << x->alpha << " gamma=" << x->gamma << " subsample=" << x->subsample
      << " colsample_bytree=" << x->colsample_bytree << " min_child_weight=" << x->min_child_weight
      << " max_bins=" << x->max_bins << " early_stopping_rounds=" << x->early_stopping_rounds << " seed=" << x->seed
      << " weights=" << x->sample_weights.has_value() << " monotone=" << x->monotone_constraints.has_value()
      << " objective=" << static_cast<int>(x->objective.kind) << " eval_set=" << x->eval_set.has_value();
  } else if (auto* g = dynamic_cast<const LightGBM*>(&l)) {
    s << "max_depth=" << depth_text(g->max_depth) << " n_estimators=" << g->n_estimators
      << " learning_rate=" << g->learning_rate << " num_leaves=" << g->num_leaves << " lambda=" << g->lambda_
      << " min_child_weight=" << g->min_child_weight << " top_rate=" << g->top_rate
      << " other_rate=" << g->other_rate << " max_bins=" << g->max_bins << " subsample=" << g->subsample
      << " colsample_bytree=" << g->colsample_bytree << " seed=" << g->seed
      << " early_stopping_rounds=" << g->early_stopping_rounds << " eval_set=" << g->eval_set.has_value();
  } else if (auto* c = dynamic_cast<const CatBoost*>(&l)) {
    s << "n_estimators=" << c->n_estimators << " learning_rate=" << c->learning_rate << " depth=" << c->depth
      << " lambda=" << c->lambda_ << " prior_weight=" << c->prior_weight << " max_bins=" << c->max_bins
      << " seed=" << c->seed << " early_stopping_rounds=" << c->early_stopping_rounds
      << " cat_features=" << c->cat_features.size() << " eval_set=" << c->eval_set.has_value();
  } else if (auto* d = dynamic_cast<const DeepForest*>(&l)) {
    // The fields are unlabelled and space-separated, in the order n_forests_per_type,
    // n_estimators_per_forest, max_depth, cv_folds, max_layers, early_stopping_rounds and seed.
    // They match the row "2 100 10 3 10 2 42" by position only.
    s << d->n_forests_per_type << " " << d->n_estimators_per_forest << " " << d->max_depth << " " << d->cv_folds << " "
      << d->max_layers << " " << d->early_stopping_rounds << " " << d->seed;
  } else if (auto* b = dynamic_cast<const EBM*>(&l)) {
    s << "max_depth=" << depth_text(b->max_depth) << " n_rounds=" << b->n_rounds << " learning_rate=" << b->learning_rate
      << " min_samples_leaf=" << b->min_samples_leaf << " seed=" << b->seed;
  } else if (auto* m = dynamic_cast<const ExtremeLearningMachine*>(&l)) {
    // The activation is printed as its enum's integer value.
    s << "n_hidden=" << m->n_hidden << " activation=" << static_cast<int>(m->activation)
      << " regularization=" << m->regularization << " seed=" << m->seed;
  } else if (auto* kn = dynamic_cast<const KNearestNeighbors*>(&l)) {
    s << "k=" << kn->k;
  } else if (dynamic_cast<const GaussianNB*>(&l) != nullptr) {
    s << "GaussianNB";
  } else if (auto* ab = dynamic_cast<const AdaBoost*>(&l)) {
    s << "AdaBoost n_estimators=" << ab->n_estimators << " learning_rate=" << ab->learning_rate;
  } else if (auto* qf = dynamic_cast<const QuantileForest*>(&l)) {
    s << "QuantileForest max_depth=" << depth_text(qf->max_depth)
      << " max_features=" << (qf->max_features.kind == MaxFeatures::Kind::Default ? "default" : "other")
      << " n_estimators=" << qf->n_estimators << " min_samples_leaf=" << qf->min_samples_leaf << " seed=" << qf->seed;
  } else if (auto* q = dynamic_cast<const QuantileGB*>(&l)) {
    s << "max_depth=" << depth_text(q->max_depth) << " quantile=" << q->quantile << " n_estimators=" << q->n_estimators
      << " learning_rate=" << q->learning_rate << " min_samples_split=" << q->min_samples_split
      << " min_samples_leaf=" << q->min_samples_leaf << " seed=" << q->seed;
  } else if (dynamic_cast<const LinearRegression*>(&l) != nullptr) {
    s << "LinearRegression";
  } else if (auto* r = dynamic_cast<const Ridge*>(&l)) {
    s << "alpha=" << r->alpha;
  } else if (auto* la = dynamic_cast<const Lasso*>(&l)) {
    s << "alpha=" << la->alpha << " max_iter=" << la->max_iter << " tol=" << la->tol;
  } else if (auto* en = dynamic_cast<const ElasticNet*>(&l)) {
    s << "alpha=" << en->alpha << " l1_ratio=" << en->l1_ratio << " max_iter=" << en->max_iter << " tol=" << en->tol;
  } else if (auto* lr = dynamic_cast<const LogisticRegression*>(&l)) {
    s << "learning_rate=" << lr->learning_rate << " max_iter=" << lr->max_iter << " tol=" << lr->tol;
  } else if (auto* sv = dynamic_cast<const LinearSVM*>(&l)) {
    s << "c=" << sv->c << " max_iter=" << sv->max_iter << " learning_rate=" << sv->learning_rate
      << " seed=" << sv->seed;
  } else if (auto* mt = dynamic_cast<const MondrianTree*>(&l)) {
    s << "lifetime=" << mt->lifetime << " seed=" << mt->seed;
  } else if (auto* mf = dynamic_cast<const MondrianForest*>(&l)) {
    s << "n_trees=" << mf->n_trees << " lifetime=" << mf->lifetime << " seed=" << mf->seed;
  } else if (auto* of = dynamic_cast<const ObliqueForest*>(&l)) {
    s << "ObliqueForest max_depth=" << depth_text(of->max_depth)
      << " features_per_projection=" << depth_text(of->features_per_projection) << " n_estimators=" << of->n_estimators
      << " min_samples_split=" << of->min_samples_split << " min_samples_leaf=" << of->min_samples_leaf
      << " n_projections=" << of->n_projections << " seed=" << of->seed;
  } else if (auto* ot = dynamic_cast<const ObliqueTree*>(&l)) {
    s << "ObliqueTree max_depth=" << depth_text(ot->max_depth)
      << " features_per_projection=" << depth_text(ot->features_per_projection)
      << " min_samples_split=" << ot->min_samples_split << " min_samples_leaf=" << ot->min_samples_leaf
      << " n_projections=" << ot->n_projections << " seed=" << ot->seed;
  } else if (auto* a = dynamic_cast<const AdaptiveRandomForest*>(&l)) {
    s << "n_trees=" << a->n_trees << " lambda=" << a->lambda_ << " delta_warning=" << a->delta_warning
      << " delta_drift=" << a->delta_drift << " split_confidence=" << a->split_confidence
      << " grace_period=" << a->grace_period << " max_depth=" << depth_text(a->max_depth) << " seed=" << a->seed;
  } else if (auto* h = dynamic_cast<const HoeffdingTree*>(&l)) {
    // Besides its settings, this also prints fitted state: whether a root exists, the class and
    // feature counts, and whether a feature subset is set. The row's root=0 n_classes=0
    // n_features=0 therefore requires a freshly built, untrained tree.
    s << "delta=" << h->delta << " grace_period=" << h->grace_period << " max_depth=" << depth_text(h->max_depth)
      << " root=" << h->tree.has_root() << " n_classes=" << h->n_classes << " n_features=" << h->n_features
      << " feature_subset=" << h->feature_subset.has_value();
  } else {
    // This text matches no table row, so a learner type without a branch here fails the settings
    // test.
    s << "unexpected learner type";
  }
  return s.str();
}

// Every registry row with its settings.
const std::map<std::string_view, std::string> kDefaultRows = {
    {"deep_forest", "2 100 10 3 10 2 42"},
    {"ebm", "max_depth=3 n_rounds=100 learning_rate=0.01 min_samples_leaf=2 seed=42"},
    {"decision_tree", "max_depth=none min_samples_split=2 min_samples_leaf=1"},
    {"extra_trees",
     "ExtraTrees max_depth=none max_features=default n_estimators=100 min_samples_split=2 min_samples_leaf=1 seed=42"},
    {"gradient_boosting",
     "max_depth=3 n_estimators=100 learning_rate=0.1 min_samples_split=2 min_samples_leaf=1 subsample=1 seed=42"},
    {"xgboost",
     "n_estimators=100 learning_rate=0.3 max_depth=6 lambda=1 alpha=0 gamma=0 subsample=1 colsample_bytree=1 "
     "min_child_weight=1 max_bins=256 early_stopping_rounds=0 seed=42 weights=0 monotone=0 objective=0 eval_set=0"},
    {"lightgbm",
     "max_depth=none n_estimators=100 learning_rate=0.1 num_leaves=31 lambda=0 min_child_weight=1 top_rate=1 "
     "other_rate=0 max_bins=255 subsample=1 colsample_bytree=1 seed=42 early_stopping_rounds=0 eval_set=0"},
    {"catboost",
     "n_estimators=100 learning_rate=0.1 depth=6 lambda=1 prior_weight=1 max_bins=64 seed=42 early_stopping_rounds=0 "
     "cat_features=0 eval_set=0"},
    {"adaboost", "AdaBoost n_estimators=50 learning_rate=1"},
    {"quantile_forest", "QuantileForest max_depth=none max_features=default n_estimators=100 min_samples_leaf=5 seed=42"},
    {"quantile_gb",
     "max_depth=3 quantile=0.5 n_estimators=100 learning_rate=0.1 min_samples_split=2 min_samples_leaf=1 seed=42"},
    {"elm", "n_hidden=100 activation=0 regularization=0.001 seed=42"},
    {"knn", "k=5"},
    {"gaussian_nb", "GaussianNB"},
    {"adaptive_random_forest",
     "n_trees=10 lambda=6 delta_warning=0.01 delta_drift=0.001 split_confidence=1e-07 grace_period=200 "
     "max_depth=none seed=42"},
    {"mondrian_forest", "n_trees=10 lifetime=inf seed=42"},
    {"mondrian_tree", "lifetime=inf seed=42"},
    {"oblique_forest",
     "ObliqueForest max_depth=none features_per_projection=none n_estimators=100 min_samples_split=2 "
     "min_samples_leaf=1 n_projections=10 seed=42"},
    {"oblique_tree",
     "ObliqueTree max_depth=none features_per_projection=none min_samples_split=2 min_samples_leaf=1 "
     "n_projections=10 seed=42"},
    {"hoeffding_tree", "delta=1e-07 grace_period=200 max_depth=none root=0 n_classes=0 n_features=0 feature_subset=0"},
    {"linear_regression", "LinearRegression"},
    {"ridge", "alpha=1"},
    {"lasso", "alpha=1 max_iter=1000 tol=1e-06"},
    {"elastic_net", "alpha=1 l1_ratio=0.5 max_iter=1000 tol=1e-06"},
    {"logistic_regression", "learning_rate=0.1 max_iter=1000 tol=1e-06"},
    {"linear_svm", "c=1 max_iter=1000 learning_rate=0.01 seed=42"},
    {"random_forest",
     "RandomForest max_depth=none max_features=default n_estimators=100 min_samples_split=2 min_samples_leaf=1 "
     "seed=42"},
};

std::string unknown_message(std::string_view id) {
  // The id is copied with its full length, so an id holding an embedded NUL keeps it in the
  // expected message.
  return "invalid parameter: unknown learner id \"" + std::string(id) +
         "\" (or not registry-constructible: ensembles like bagging/stacking/dynamic_ensemble/kriging_hybrid need a "
         "base-learner factory, and geo_xgboost needs training coordinates)";
}

}  // namespace

// Iterates the table in map key order. ASSERT stops the test at the first id that fails to build,
// after printing that error's display text.
TEST(Registry, LearnersCarryTheirRowsSettingsAndIdentifier) {
  for (const auto& [id, settings] : kDefaultRows) {
    auto built = learner_from_id(id);
    ASSERT_TRUE(built.ok()) << id << ": " << built.error().display();
    EXPECT_EQ(built.value()->id(), id);
    EXPECT_EQ(settings_text(*built.value()), settings) << id;
    // The properties reported by the built learner must equal what the registry states for the
    // same id without building it.
    EXPECT_EQ(built.value()->properties(), capabilities_for(id).value()) << id;
  }
}

TEST(Registry, XGBoostTrainsAClassifierThroughItsRow) {
  auto built = learner_from_id("xgboost");
  ASSERT_TRUE(built.ok());
  MatrixValues xs;
  std::vector<std::uint64_t> y;
  // Builds 30 rows with x from 0 to 29 and label i/10, giving three blocks of ten rows labelled 0,
  // 1 and 2.
  for (int i = 0; i < 30; ++i) {
    xs.push_back(i);
    y.push_back(static_cast<std::uint64_t>(i / 10));
  }
  auto task = ClassificationTask::create("t", Matrix(30, 1, xs), y).value();
  auto model = built.value()->train_classif(task);
  ASSERT_TRUE(model.ok());
  // The probe points 0, 15 and 29 lie one in each block, so the expected labels are 0, 1 and 2.
  // std::get throws if the prediction came back as a regression.
  auto pred = std::get<ClassificationPrediction>(model.value()->predict(Matrix(3, 1, {0.0, 15.0, 29.0})).value());
  EXPECT_EQ(pred.predicted, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(pred.probabilities->cols(), 3u);
}

TEST(Registry, EveryTableIdentifierHasItsSettingsRow) {
  // Containment in one direction plus equal sizes, with the table's keys unique because it is a
  // map, ties the registry's id set to the table.
  for (std::string_view id : registry_learner_ids()) EXPECT_TRUE(kDefaultRows.contains(id)) << id;
  EXPECT_EQ(kDefaultRows.size(), registry_learner_ids().size());
}

TEST(Registry, MatchIsExactAndCompositesAreUnknown) {
  // This list covers case changes, a surrounding space, a truncated or extended name, an
  // abbreviation, and composite ids. The last entry is "decision_tree" followed by a NUL as its
  // 14th character, so a lookup that stops reading at the NUL would wrongly accept it.
  const std::vector<std::string> texts = {
      "",        "Random_Forest",    "RANDOM_FOREST", " random_forest", "random_forest ", "random_fores",
      "random_forestt", "rf",       "bagging",       "stacking",       "dynamic_ensemble", "kriging_hybrid",
      "geo_xgboost", std::string("decision_tree\0", 14)};
  for (const auto& text : texts) {
    auto built = learner_from_id(text);
    ASSERT_FALSE(built.ok()) << text;
    EXPECT_EQ(built.error().kind(), TorvoError::Kind::InvalidParameter);
    // Every rejected text, including the empty string, must produce the same kind of error and the
    // exact message from unknown_message.
    EXPECT_EQ(built.error().display(), unknown_message(text));
  }
}

TEST(Registry, JoinedIdentifiersListTheTableInOrder) {
  const std::string joined = joined_learner_ids();
  // rfind with position 0 can only match at the start, so comparing the result with 0 is a prefix
  // check.
  EXPECT_EQ(joined.rfind("adaboost, adaptive_random_forest, catboost, ", 0), 0u);
  EXPECT_TRUE(joined.ends_with("random_forest, ridge, xgboost"));
  std::size_t commas = 0;
  // Counts ", " separators. The i + 1 < size guard keeps each two-character compare inside the
  // string, and n ids joined with separators give n - 1 of them.
  for (std::size_t i = 0; i + 1 < joined.size(); ++i) commas += joined.compare(i, 2, ", ") == 0;
  EXPECT_EQ(commas + 1, registry_learner_ids().size());
}

// The ids come from the map, so they are in key order. Even tasks call the factory lambda for
// random_forest, and odd tasks build ids[i % ids.size()]. Because the table's 27 rows are an odd
// count, the odd i from 1 to 53 alone already reach every row.
TEST(Registry, FactoriesCalledFromManyPoolTasksGiveEqualLearners) {
  std::vector<std::string_view> ids;
  for (const auto& row : kDefaultRows) ids.push_back(row.first);
  const LearnerFactory factory = [] { return learner_from_id("random_forest"); };
  // parallel_map returns results by task index, so the check below can compare each slot with its
  // expected row.
  auto built = parallel_map(256, [&](std::size_t i) -> Result<std::string> {
    auto l = i % 2 == 0 ? factory() : learner_from_id(ids[i % ids.size()]);
    // A failing build turns that task's result into its error, which should make built.ok() false.
    if (!l.ok()) return l.error();
    return std::string(l.value()->id()) + " " + settings_text(*l.value());
  });
  ASSERT_TRUE(built.ok());
  for (std::size_t i = 0; i < 256; ++i) {
    const std::string_view id = i % 2 == 0 ? std::string_view("random_forest") : ids[i % ids.size()];
    // Each task's text is compared with "id settings" from the table, so every concurrent build
    // must equal a serial one.
    EXPECT_EQ(built.value()[i], std::string(id) + " " + kDefaultRows.at(id));
  }
}
