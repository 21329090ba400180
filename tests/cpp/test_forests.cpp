/*
 * Exercises the random-forest and extra-trees learners and the forest prediction and routing code
 * they share. Seeded helpers build a three-class task and a regression task, optionally weighted
 * with some zero weights, and configure either learner with fixed split limits. The tests compare
 * ForestFields records across seeds, thread counts and hand-built forests. They check the refusals
 * of bad parameters, NaN cells and wrong column counts. They also call predict_forest and
 * ForestRouter directly on handcrafted trees to pin down ties, NaN routing and signed zeros.
 */
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "learner/tree/extra_trees.hpp"
#include "learner/tree/forest_model.hpp"
#include "learner/tree/forest_router.hpp"
#include "learner/tree/max_features.hpp"
#include "learner/tree/random_forest.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

// The same seed always yields the same matrix, so tasks built from the fixed seeds 11 and 12 are
// identical in every test that builds them.
Matrix random_matrix(std::size_t n, std::size_t p, std::uint64_t seed) {
  RandomStream rng = RandomStream::seeded(seed);
  Matrix x(n, p);
  for (double& v : x.values_mut()) v = rng.double_in(-2.0, 2.0);
  return x;
}

ClassificationTask classif_task(std::size_t n = 200, std::size_t p = 6, bool weighted = false) {
  Matrix x = random_matrix(n, p, 11);
  std::vector<std::uint64_t> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    const double s = x(r, 0) + 0.5 * x(r, 1);
    // Labels come from s = x0 + 0.5*x1: below -0.5 gives 0, from -0.5 up to 0.7 gives 1, otherwise
    // 2; for example x0 = 0.2 and x1 = 0.4 give s = 0.4 and class 1.
    y[r] = s < -0.5 ? 0 : (s < 0.7 ? 1 : 2);
  }
  auto task = ClassificationTask::create("t", std::move(x), std::move(y)).value();
  if (!weighted) return task;
  std::vector<double> w(n);
  // Every fifth row gets weight 0 and the rest 0.5 + r % 3: row 1 gets 1.5, row 2 gets 2.5, row 3
  // gets 0.5, row 5 gets 0.
  for (std::size_t r = 0; r < n; ++r) w[r] = r % 5 == 0 ? 0.0 : 0.5 + static_cast<double>(r % 3);
  return with_weights(std::move(task), std::move(w));
}

RegressionTask regress_task(std::size_t n = 200, std::size_t p = 4, bool weighted = false) {
  Matrix x = random_matrix(n, p, 12);
  std::vector<double> y(n);
  // Only columns 0 and 2 drive the target, so columns 1 and 3 are noise for the splitter.
  for (std::size_t r = 0; r < n; ++r) y[r] = 2.0 * x(r, 0) - x(r, 2) * x(r, 2);
  auto task = RegressionTask::create("t", std::move(x), std::move(y)).value();
  if (!weighted) return task;
  std::vector<double> w(n);
  // Rows divisible by 4 get weight 0, odd rows 2.0, and the remaining even rows 1.0.
  for (std::size_t r = 0; r < n; ++r) w[r] = r % 4 == 0 ? 0.0 : 1.0 + static_cast<double>(r % 2);
  return with_weights(std::move(task), std::move(w));
}

// Every forest in these tests shares these split limits; max_depth is passed through as given, so
// callers pass std::nullopt to lift the default depth of 6.
template <class L>
L forest(std::uint64_t n_estimators, std::uint64_t seed, std::optional<std::uint64_t> max_depth = 6) {
  L learner;
  learner.max_depth = max_depth;
  learner.max_features = MaxFeatures::default_rule();
  learner.n_estimators = n_estimators;
  learner.min_samples_split = 2;
  learner.min_samples_leaf = 1;
  learner.seed = seed;
  return learner;
}

// A dynamic_cast to a reference throws std::bad_cast if the model does not derive from
// ForestFields.
const ForestFields& fields(const TrainedModelPtr& model) { return dynamic_cast<const ForestFields&>(*model); }

// if constexpr chooses the classification or the regression entry point at compile time from the
// task type.
template <class Task>
TrainedModelPtr train(const Learner& learner, const Task& task) {
  if constexpr (std::is_same_v<Task, ClassificationTask>) {
    return learner.train_classif(task).value();
  } else {
    return learner.train_regress(task).value();
  }
}

// One tree that is a single class leaf.
Tree class_leaf_tree(std::vector<double> probabilities, std::uint64_t label) {
  Tree t;
  t.add_class_leaf(label, probabilities);
  return t;
}

}  // namespace

TEST(MaxFeatures, ResolvesByTheRuleTable) {
  using MF = MaxFeatures;
  // The default rule on a classification task expects 1 of 1, 2 of 2, 2 of 4 and 5 of 20 columns,
  // which matches rounding sqrt(p) up; for regression it expects no limit at all.
  EXPECT_EQ(resolve_max_features(MF::default_rule(), 1, true), 1u);
  EXPECT_EQ(resolve_max_features(MF::default_rule(), 2, true), 2u);
  EXPECT_EQ(resolve_max_features(MF::default_rule(), 4, true), 2u);
  EXPECT_EQ(resolve_max_features(MF::default_rule(), 20, true), 5u);
  EXPECT_EQ(resolve_max_features(MF::default_rule(), 20, false), std::nullopt);
  EXPECT_EQ(resolve_max_features(MF::sqrt(), 20, false), 5u);
  // Fractions of zero or below expect 4 of 10 columns, the same count as rounding sqrt(10) ≈ 3.16
  // up.
  EXPECT_EQ(resolve_max_features(MF::of_fraction(0.0), 10, true), 4u);
  EXPECT_EQ(resolve_max_features(MF::of_fraction(-1.0), 10, false), 4u);
  // Small fractions are raised to one column, 0.25 of 10 = 2.5 rounds up to 3, and fractions above
  // 1 or NaN expect every column.
  EXPECT_EQ(resolve_max_features(MF::of_fraction(0.01), 10, true), 1u);
  EXPECT_EQ(resolve_max_features(MF::of_fraction(0.25), 10, true), 3u);
  EXPECT_EQ(resolve_max_features(MF::of_fraction(2.5), 10, true), 10u);
  EXPECT_EQ(resolve_max_features(MF::of_fraction(std::nan("")), 10, false), 10u);
}

// Tree i of a forest seeded s must equal the only tree of a forest seeded s + i, so each tree's
// randomness depends on its own index alone; the final check shows the seeds really change the
// tree.
template <class L, class Task>
void expect_tree_i_is_tree_0_of_seed_plus_i(const Task& task) {
  const std::uint64_t seed = 500;
  auto whole = train(forest<L>(5, seed), task);
  for (std::size_t i = 0; i < 5; ++i) {
    auto single = train(forest<L>(1, seed + i), task);
    EXPECT_EQ(fields(single).trees[0], fields(whole).trees[i]) << "tree " << i;
  }
  EXPECT_FALSE(fields(whole).trees[0] == fields(whole).trees[1]);
}

TEST(Forests, TreeIOfSeedSIsTreeZeroOfSeedSPlusI) {
  expect_tree_i_is_tree_0_of_seed_plus_i<RandomForest>(classif_task());
  expect_tree_i_is_tree_0_of_seed_plus_i<RandomForest>(regress_task());
  expect_tree_i_is_tree_0_of_seed_plus_i<RandomForest>(classif_task(200, 6, true));
  expect_tree_i_is_tree_0_of_seed_plus_i<ExtraTrees>(classif_task());
  expect_tree_i_is_tree_0_of_seed_plus_i<ExtraTrees>(regress_task(200, 4, true));
}

TEST(Forests, SeedWrapsModuloTwoToThe64) {
  const auto task = classif_task();
  // With two trees, tree 1 uses seed max + 1, which wraps to 0 in unsigned 64-bit arithmetic.
  auto top = train(forest<RandomForest>(2, std::numeric_limits<std::uint64_t>::max()), task);
  auto zero = train(forest<RandomForest>(1, 0), task);
  EXPECT_EQ(fields(top).trees[1], fields(zero).trees[0]);
}

template <class L, class Task>
void expect_same_forest_on_one_thread(const Task& task) {
  // Unlimited depth and 12 trees give the scheduler room to interleave; exact equality of records
  // and predictions requires results that do not depend on which thread grows which tree.
  auto many = train(forest<L>(12, 3, std::nullopt), task);
  TrainedModelPtr one;
  tbb::task_arena single(1);
  single.execute([&] { one = train(forest<L>(12, 3, std::nullopt), task); });
  EXPECT_EQ(fields(one), fields(many));
  const auto a = one->predict(task.x()).value();
  const auto b = many->predict(task.x()).value();
  if (is_classification(a)) {
    EXPECT_EQ(std::get<0>(a).predicted, std::get<0>(b).predicted);
    EXPECT_EQ(*std::get<0>(a).probabilities, *std::get<0>(b).probabilities);
  } else {
    EXPECT_EQ(std::get<1>(a).predicted, std::get<1>(b).predicted);
  }
}

TEST(Forests, OneThreadAndManyThreadsGrowTheSameForest) {
  expect_same_forest_on_one_thread<RandomForest>(classif_task(400, 6, true));
  expect_same_forest_on_one_thread<RandomForest>(regress_task(400));
  expect_same_forest_on_one_thread<ExtraTrees>(classif_task(400));
  expect_same_forest_on_one_thread<ExtraTrees>(regress_task(400, 4, true));
}

TEST(Forests, ImportancesAreTheSumOverTreesInIndexOrder) {
  const auto task = regress_task();
  auto whole = train(forest<RandomForest>(3, 9), task);
  std::vector<double> sum(task.n_cols(), 0.0);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto single = train(forest<RandomForest>(1, 9 + i), task);
    for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += fields(single).feature_importances[j];
  }
  // EXPECT_EQ on doubles is exact, so the forest must add per-tree importances in the same order,
  // tree 0 then 1 then 2, as this loop does.
  EXPECT_EQ(fields(whole).feature_importances, sum);
}

TEST(Forests, RecordsHoldTheTaskShape) {
  auto classif = train(forest<ExtraTrees>(4, 1), classif_task());
  EXPECT_EQ(fields(classif).trees.size(), 4u);
  EXPECT_EQ(fields(classif).n_classes, 3u);
  EXPECT_TRUE(fields(classif).is_classifier);
  EXPECT_EQ(fields(classif).feature_names, classif_task().feature_names());
  // forest_problem returns nullopt for a record that a learner produced itself.
  EXPECT_EQ(forest_problem(fields(classif)), std::nullopt);
  auto regress = train(forest<RandomForest>(2, 1), regress_task());
  EXPECT_EQ(fields(regress).n_classes, std::nullopt);
  EXPECT_FALSE(fields(regress).is_classifier);
  EXPECT_EQ(forest_problem(fields(regress)), std::nullopt);
}

TEST(Forests, ZeroTreesAreRefused) {
  // Zero trees must be refused as an invalid parameter whose text names n_estimators, for both
  // learners and both task kinds.
  const RandomForest rf = forest<RandomForest>(0, 1);
  const ExtraTrees et = forest<ExtraTrees>(0, 1);
  for (const Learner* learner : {static_cast<const Learner*>(&rf), static_cast<const Learner*>(&et)}) {
    auto c = learner->train_classif(classif_task());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), TorvoError::Kind::InvalidParameter);
    EXPECT_NE(c.error().text().find("n_estimators"), std::string::npos);
    EXPECT_FALSE(learner->train_regress(regress_task()).ok());
  }
}

TEST(Forests, NanInTrainingIsRefusedWithItsCell) {
  Matrix x = random_matrix(10, 4, 1);
  x(3, 1) = std::nan("");
  x(7, 0) = std::nan("");
  auto task = RegressionTask::create("t", std::move(x), std::vector<double>(10, 1.0)).value();
  const RandomForest rf = forest<RandomForest>(2, 1);
  const ExtraTrees et = forest<ExtraTrees>(2, 1);
  for (const Learner* learner : {static_cast<const Learner*>(&rf), static_cast<const Learner*>(&et)}) {
    auto result = learner->train_regress(task);
    ASSERT_FALSE(result.ok());
    // Of the two NaN cells, row 3 comes before row 7 in row order, and the error must name that
    // first cell.
    EXPECT_EQ(result.error(), TorvoError::invalid_parameter("NaN found at row 3, column 1"));
  }
}

TEST(Forests, WrongColumnCountAtPrediction) {
  Matrix x = random_matrix(30, 3, 2);
  auto task = RegressionTask::create("t", std::move(x), std::vector<double>(30, 1.0)).value();
  auto rf = forest<RandomForest>(2, 1).train_regress(task).value();
  auto et = forest<ExtraTrees>(2, 1).train_regress(task).value();
  for (const auto& model : {std::cref(rf), std::cref(et)}) {
    auto result = model.get()->predict(Matrix(2, 4));
    ASSERT_FALSE(result.ok());
    // The model learned 3 columns, so predicting on 4 must fail with expected 3, got 4.
    EXPECT_EQ(result.error(), TorvoError::dimension_mismatch(3, 4));
  }
}

TEST(Forests, RootOnlyTreesHaveNoImportances) {
  // A max_depth of 0 leaves only a root leaf in each tree, so every importance is 0 and
  // feature_importance reports none.
  auto model = train(forest<RandomForest>(3, 1, 0), classif_task());
  for (double v : fields(model).feature_importances) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(model->feature_importance(), std::nullopt);
}

TEST(ForestPrediction, TiesGoToTheHighestClassAndProbabilitiesAreTheMean) {
  ForestFields f;
  f.feature_names = {"a"};
  f.feature_importances = {0.0};
  f.n_classes = 2;
  f.is_classifier = true;
  // Three identical leaves give a mean of (0.5, 0.5); the tie must go to class 1, the highest
  // index.
  for (int i = 0; i < 3; ++i) f.trees.push_back(class_leaf_tree({0.5, 0.5}, 1));
  const auto p = std::get<0>(predict_forest(f, Matrix(1, 1), RowSchedule::Parallel).value());
  EXPECT_EQ(p.predicted, std::vector<std::uint64_t>{1});
  EXPECT_EQ((*p.probabilities)(0, 0), 0.5);
  EXPECT_EQ((*p.probabilities)(0, 1), 0.5);

  // The means are (0.5, 0.25, 0.25), so class 0 wins even though a label vote between 0 and 2
  // would tie; prediction follows the mean probabilities.
  f.trees = {class_leaf_tree({1.0, 0.0, 0.0}, 0), class_leaf_tree({0.0, 0.5, 0.5}, 2)};
  f.n_classes = 3;
  const auto q = std::get<0>(predict_forest(f, Matrix(1, 1), RowSchedule::Sequential).value());
  EXPECT_EQ(q.predicted, std::vector<std::uint64_t>{0});
  EXPECT_EQ((*q.probabilities)(0, 0), 0.5);
  EXPECT_EQ((*q.probabilities)(0, 2), 0.25);
}

TEST(ForestPrediction, NanFollowsTheRightBranch) {
  Tree t;
  const auto root = t.add_split(0, 1.0);
  t.set_left(root, t.add_value_leaf(-1.0));
  // A cell equal to the threshold 1.0 goes left, while NaN and 2.0 go right; both trees are the
  // same, so the mean is the leaf value itself.
  t.set_right(root, t.add_value_leaf(5.0));
  ForestFields f;
  f.feature_names = {"a"};
  f.feature_importances = {1.0};
  f.trees = {t, t};
  Matrix x(3, 1);
  x(0, 0) = 1.0;
  x(1, 0) = std::nan("");
  x(2, 0) = 2.0;
  const auto p = std::get<1>(predict_forest(f, x, RowSchedule::Parallel).value());
  EXPECT_EQ(p.predicted, (std::vector<double>{-1.0, 5.0, 5.0}));
}

TEST(ForestPrediction, ExtraTreesAndRandomForestAgreeOnTheSameTrees) {
  auto trained = train(forest<RandomForest>(9, 4, std::nullopt), classif_task(1000, 6));
  // A TrainedExtraTrees built from a random forest's fields must predict identically, so
  // prediction depends only on the record and not on the learner that grew it.
  TrainedExtraTrees et(fields(trained));
  const Matrix x = random_matrix(777, 6, 99);
  const auto a = std::get<0>(trained->predict(x).value());
  const auto b = std::get<0>(et.predict(x).value());
  EXPECT_EQ(a.predicted, b.predicted);
  EXPECT_EQ(*a.probabilities, *b.probabilities);
  EXPECT_EQ(trained->feature_importance(), et.feature_importance());
}

TEST(ForestPrediction, EmptyMatrixGivesNoRows) {
  auto model = train(forest<RandomForest>(2, 4), classif_task());
  const auto p = std::get<0>(model->predict(Matrix(0, 6)).value());
  EXPECT_TRUE(p.predicted.empty());
  EXPECT_EQ(p.probabilities->rows(), 0u);
  // Even with no rows, the probability matrix keeps one column per class.
  EXPECT_EQ(p.probabilities->cols(), 3u);
}

TEST(ForestRecords, CopyIsDeepAndKeepsTheKind) {
  auto model = train(forest<ExtraTrees>(3, 4), regress_task());
  auto record = model->to_serializable();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->model_type(), "ExtraTrees");
  // The record's fields must match the trained model's, and model_type names the learner that grew
  // it.
  EXPECT_EQ(dynamic_cast<const ForestFields&>(*record), fields(model));
  auto rf = train(forest<RandomForest>(3, 4), regress_task())->to_serializable();
  EXPECT_EQ(rf->model_type(), "RandomForest");
}

TEST(ForestRecords, ProblemsOfHandMadeRecords) {
  auto model = train(forest<RandomForest>(2, 4), classif_task());
  ForestFields f = fields(model);
  EXPECT_EQ(forest_problem(f), std::nullopt);

  // An empty tree list is a problem.
  ForestFields no_trees = f;
  no_trees.trees.clear();
  EXPECT_NE(forest_problem(no_trees), std::nullopt);

  ForestFields wrong_count = f;
  // A class count of 5 disagrees with the three classes the trees were grown on.
  wrong_count.n_classes = 5;
  EXPECT_NE(forest_problem(wrong_count), std::nullopt);

  ForestFields no_count = f;
  no_count.n_classes = std::nullopt;
  EXPECT_EQ(forest_problem(no_count), std::nullopt);
  // Without a stored class count the record is still accepted, and prediction still yields 3
  // probability columns.
  EXPECT_EQ(std::get<0>(predict_forest(no_count, Matrix(1, 6), RowSchedule::Parallel).value()).probabilities->cols(),
            3u);

  ForestFields as_regressor = f;
  // Class trees in a record marked as a regressor are a problem.
  as_regressor.is_classifier = false;
  as_regressor.n_classes = std::nullopt;
  EXPECT_NE(forest_problem(as_regressor), std::nullopt);

  ForestFields fewer_columns = f;
  // Fewer feature names than the 6 columns the trees were grown on are a problem.
  fewer_columns.feature_names.resize(1);
  EXPECT_NE(forest_problem(fewer_columns), std::nullopt);
}

TEST(Forests, BootstrapOfOnlyZeroWeightRowsGrowsOnThePositiveRows) {
  // Two rows, the second of weight 0: find a seed whose bootstrap draws only the second row.
  std::uint64_t seed = 0;
  // The loop draws two indices in [0, 2) per seed, mirroring a two-row bootstrap, and stops at the
  // first seed where both draws pick row 1.
  for (;; ++seed) {
    RandomStream rng = RandomStream::seeded(seed);
    if (rng.index_in(0, 2) == 1 && rng.index_in(0, 2) == 1) break;
  }
  Matrix x(2, 1);
  x(0, 0) = 0.0;
  x(1, 0) = 1.0;
  // Row 1 has weight 0, so the sought bootstrap holds only zero-weight rows, and the tree must
  // grow on row 0 (label 0) and predict class 0 with probability 1.
  auto task = with_weights(ClassificationTask::create("t", std::move(x), {0, 1}).value(), {1.0, 0.0});
  auto model = forest<RandomForest>(1, seed).train_classif(task).value();
  const auto p = std::get<0>(model->predict(Matrix(1, 1)).value());
  EXPECT_EQ(p.predicted, std::vector<std::uint64_t>{0});
  EXPECT_EQ((*p.probabilities)(0, 0), 1.0);
  EXPECT_EQ((*p.probabilities)(0, 1), 0.0);
}

TEST(ForestRouter, AgreesWithTreeRoutingOnShallowAndDeepTrees) {
  // A trained forest, plus a 100-level chain whose rows stop at every depth.
  std::vector<Tree> trees = fields(train(forest<RandomForest>(4, 8, std::nullopt), regress_task(300))).trees;
  // Thresholds run from -1.0 at depth 0 to 0.98 at depth 99; each split's left leaf holds its
  // depth, and values above 0.98 reach the final leaf 100.0.
  Tree chain;
  std::uint32_t prev = 0;
  for (int d = 0; d < 100; ++d) {
    const auto s = chain.add_split(0, static_cast<double>(d) / 50.0 - 1.0);
    // prev holds the previous split, so each new split becomes the right child of the one before
    // it.
    if (d > 0) chain.set_right(prev, s);
    chain.set_left(s, chain.add_value_leaf(d));
    prev = s;
  }
  chain.set_right(prev, chain.add_value_leaf(100.0));
  trees.push_back(chain);
  // A lone leaf, and splits at both zeros whose right side splits again (children laid out apart
  // from their parent's place in the original order).
  Tree lone;
  // A tree that is a single leaf must route every row to node 0.
  lone.add_value_leaf(7.0);
  trees.push_back(lone);
  for (const double zero : {0.0, -0.0}) {
    Tree zeros;
    // The root splits column 1 at one signed zero and its right child splits column 3 at the
    // other, so the router must compare 0.0 and -0.0 as equal, as Tree::leaf_index does.
    const auto root = zeros.add_split(1, zero);
    zeros.set_left(root, zeros.add_value_leaf(-1.0));
    const auto right = zeros.add_split(3, -zero);
    zeros.set_right(root, right);
    zeros.set_left(right, zeros.add_value_leaf(2.0));
    zeros.set_right(right, zeros.add_value_leaf(3.0));
    trees.push_back(zeros);
  }
  const ForestRouter router(trees);
  Matrix x = random_matrix(203, 4, 5);
  x(7, 0) = std::nan("");
  x(8, 2) = std::nan("");
  // Signed zeros, infinities and NaN in the zero-split columns, and cells equal to trained thresholds.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, kInf, -kInf, std::nan("")};
  // Rows 10 to 59 cover all 25 pairs of special values in columns 1 and 3, each pair twice,
  // through r % 5 and (r / 5) % 5.
  for (std::size_t r = 10; r < 60; ++r) {
    x(r, 1) = specials[r % 5];
    x(r, 3) = specials[(r / 5) % 5];
  }
  // The first four trees are the trained ones; rows 60 to 79 set each one's root feature exactly
  // to its threshold to test the equality boundary.
  for (std::size_t r = 60; r < 80; ++r) {
    const Node& root = trees[r % 4].node(0);
    x(r, root.feature) = root.threshold;
  }
  std::vector<std::uint32_t> leaves(x.rows());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    // For tree t, leaf_indices writes one leaf index per row from the row-major data; each must
    // match the tree's own routing, and leaf_value must return that node's value.
    router.leaf_indices(t, x.data(), x.rows(), x.cols(), leaves.data());
    for (std::size_t r = 0; r < x.rows(); ++r) {
      const std::size_t expected = trees[t].leaf_index(x.row(r).data());
      ASSERT_EQ(leaves[r], expected) << "tree " << t << " row " << r;
      EXPECT_EQ(router.leaf_value(t, leaves[r]), trees[t].node(expected).value);
    }
  }
}
