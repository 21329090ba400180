// Gradient boosting core: the three training roads on small data checked by hand, the row
// subsample, the Newton refit and prediction details that Python cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "learner/tree/gradient_boosting.hpp"
#include "learner/tree/presorted_regressor.hpp"
#include "learner/tree/tree_builder.hpp"
#include "case_text.hpp"

namespace torvo {
namespace {

// The size is read before values is moved into the Matrix, since a moved-from vector cannot be
// relied on for its length; the result is an n-by-1 matrix, one feature per row.
Matrix column(MatrixValues values) {
  const std::size_t n = values.size();
  return Matrix(n, 1, std::move(values));
}

// Subsample 1.0 means no rows are drawn, so with these settings the seed has no effect on the fit.
// The leaf and split limits are as loose as allowed, so the hand-worked splits below are not
// blocked; depth defaults to 3.
GradientBoosting settings(std::uint64_t rounds, double lr, std::uint64_t depth = 3) {
  GradientBoosting gb;
  gb.max_depth = depth;
  gb.n_estimators = rounds;
  gb.learning_rate = lr;
  gb.min_samples_split = 2;
  gb.min_samples_leaf = 1;
  gb.subsample = 1.0;
  gb.seed = 42;
  return gb;
}

ClassificationTask classif(Matrix x, std::vector<std::uint64_t> y) {
  return ClassificationTask::create("t", std::move(x), std::move(y)).value();
}

RegressionTask regress(Matrix x, std::vector<double> y) {
  return RegressionTask::create("t", std::move(x), std::move(y)).value();
}

// A dynamic_cast on a reference throws std::bad_cast if the trained model is of another type, so a
// wrong learner fails loudly rather than giving garbage.
const TrainedGradientBoosting& as_gb(const TrainedModelPtr& model) {
  return dynamic_cast<const TrainedGradientBoosting&>(*model);
}

// std::get throws std::bad_variant_access when the prediction holds the other alternative, so
// asking for regression values from a classifier (or the reverse) fails the test.
std::vector<double> values_of(const Prediction& p) { return std::get<RegressionPrediction>(p).predicted; }
ClassificationPrediction classes_of(Prediction p) { return std::get<ClassificationPrediction>(std::move(p)); }

// The exact comparisons below need this arithmetic to match the model's bit for bit, so its form
// matters, not just its value.
double sigmoid(double s) { return 1.0 / (std::exp(-s) + 1.0); }

TEST(GradientBoostingRegression, MeanStartThenHalvedResiduals) {
  // c = 2; residuals -1, -1, 1, 1 split at 2.5 into leaves -1 and 1; lr 0.5 moves the scores to
  // 1.5 / 2.5, then the residuals -0.5 / 0.5 move them to 1.25 / 2.75.
  const auto task = regress(column({1, 2, 3, 4}), {1, 1, 3, 3});
  // Two rounds at lr 0.5, depth 3; the four rows leave room for only the one split the comment
  // describes.
  auto model = settings(2, 0.5).train_regress(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  // Unweighted mean (1 + 1 + 3 + 3) / 4 = 2 is the starting score.
  EXPECT_EQ(gb.initial, std::vector<double>{2.0});
  ASSERT_EQ(gb.trees.size(), 2u);
  EXPECT_TRUE(gb.mode == GBMode::regression());
  // Variance 1 split perfectly at 4 rows, then variance 0.25: 4 + 1.
  EXPECT_EQ(gb.feature_importances, std::vector<double>{5.0});
  EXPECT_EQ(gb.feature_names, std::vector<std::string>{"x0"});
  EXPECT_EQ(gb.learning_rate, 0.5);

  // Probe 2.5 gets 1.25, the left value, so a row equal to the threshold goes left; 2.6 goes
  // right.
  auto p = gb.predict(column({1, 2, 3, 4, 2.5, 2.6}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(values_of(*p), (std::vector<double>{1.25, 1.25, 2.75, 2.75, 1.25, 2.75}));
}

TEST(GradientBoostingRegression, WeightedMeanStart) {
  // c = (1 + 1 + 3 + 9) / 6 = 7/3; one full step (lr 1) reaches the targets.
  auto task = with_weights(regress(column({1, 2, 3, 4}), {1, 1, 3, 3}), {1, 1, 1, 3});
  auto model = settings(1, 1.0).train_regress(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  // Weight sum 1 + 1 + 1 + 3 = 6; the weighted target sum is 14, giving 14/6.
  EXPECT_DOUBLE_EQ(gb.initial[0], 14.0 / 6.0);
  const auto v = values_of(*gb.predict(column({1, 4})));
  // With lr 1 each leaf adds the weighted mean residual of its rows, so the extreme rows land on
  // their targets up to rounding.
  EXPECT_NEAR(v[0], 1.0, 1e-12);
  EXPECT_NEAR(v[1], 3.0, 1e-12);
}

TEST(GradientBoostingRegression, ZeroWeightRowsAreLeftOutOfTheTrees) {
  // Row 3 has weight 0: the tree sees rows 0..2 only, so no split separates 3 from 4.
  auto task = with_weights(regress(column({1, 2, 3, 4}), {0, 0, 10, 100}), {1, 1, 1, 0});
  auto model = settings(1, 1.0).train_regress(task);
  ASSERT_TRUE(model.ok());
  const auto v = values_of(*as_gb(*model).predict(column({3, 4})));
  // Had the zero-weight row been kept, its target 100 against 10 would invite a split between 3
  // and 4; equal outputs show both probes share one leaf.
  EXPECT_EQ(v[0], v[1]);
}

TEST(GradientBoostingBinary, LogOddsStartAndNewtonLeaves) {
  // q = 3/4, c = ln 3, p = 0.75: residuals -0.75, 0.25, 0.25, 0.25 split at 1.5; curvature 0.1875
  // everywhere, so the Newton leaves are -0.75 / 0.1875 = -4 and 0.75 / 0.5625 = 4/3.
  const auto task = classif(column({1, 2, 3, 4}), {0, 1, 1, 1});
  auto model = settings(1, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  EXPECT_TRUE(gb.mode == GBMode::binary_classif());
  const double c = std::log(0.75 / 0.25);
  EXPECT_EQ(gb.initial, std::vector<double>{c});
  ASSERT_EQ(gb.trees.size(), 1u);

  const double s = sigmoid(c);
  // Mirrors the floor on the curvature; at s = 0.75 the product is 0.1875, so the floor does not
  // bind here.
  const double h = std::max((1.0 - s) * s, 1e-15);
  const double left = (0.0 - s) / h;
  const double r1 = 1.0 - s;
  // The right leaf holds three rows with equal residuals and equal curvatures, so the ratio of
  // sums is 0.75 / 0.5625.
  const double right = (r1 + r1 + r1) / (h + h + h);
  EXPECT_NEAR(left, -4.0, 1e-12);
  EXPECT_NEAR(right, 4.0 / 3.0, 1e-12);

  auto p = gb.predict(column({1, 3}));
  ASSERT_TRUE(p.ok());
  const auto cp = classes_of(*p);
  // Scores are the start plus lr times the leaf: ln 3 - 0.4 is about 0.70, still positive, so row
  // 0 is predicted label 1 even though it is labelled 0.
  const double p_left = sigmoid(c + 0.1 * left);
  const double p_right = sigmoid(c + 0.1 * right);
  EXPECT_EQ(cp.predicted, (std::vector<std::uint64_t>{1, 1}));
  // Column 1 holds the probability of label 1 and column 0 its complement.
  EXPECT_EQ((*cp.probabilities)(0, 1), p_left);
  EXPECT_EQ((*cp.probabilities)(0, 0), 1.0 - p_left);
  EXPECT_EQ((*cp.probabilities)(1, 1), p_right);
}

TEST(GradientBoostingBinary, WeightedNewtonLeaves) {
  // Weights 2, 1, 1, 1: q = 3/5, c = ln 1.5; the refit uses w r over w h.
  auto task = with_weights(classif(column({1, 2, 3, 4}), {0, 1, 1, 1}), {2, 1, 1, 1});
  auto model = settings(1, 1.0).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  // With weights 2, 1, 1, 1 the positive share is 3/5; the same floor guards the denominator.
  const double c = std::log(0.6 / std::max(1.0 - 0.6, 1e-15));
  EXPECT_EQ(gb.initial[0], c);
  const double s = sigmoid(c);
  const double h = std::max((1.0 - s) * s, 1e-15);
  // The left leaf holds only row 0, so its weight 2 cancels: s = 0.6, h = 0.24, left = -2.5.
  const double left = (2.0 * (0.0 - s)) / (2.0 * h);
  const auto cp = classes_of(*gb.predict(column({1})));
  EXPECT_EQ((*cp.probabilities)(0, 1), sigmoid(c + left));
}

TEST(GradientBoostingBinary, AllPositiveLabelsStartAtTheBoundedLogOdds) {
  // All labels are 1, but the task still counts two classes, so training takes the binary road.
  const auto task = classif(column({1, 2, 3}), {1, 1, 1});
  ASSERT_EQ(task.n_classes(), 2u);
  auto model = settings(3, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  // q = 1 would make the log-odds infinite; the floored denominator keeps the start finite at
  // exactly this value.
  EXPECT_EQ(as_gb(*model).initial[0], 34.538776394910684);
  const auto cp = classes_of(*as_gb(*model).predict(column({0, 5})));
  EXPECT_EQ(cp.predicted, (std::vector<std::uint64_t>{1, 1}));
}

TEST(GradientBoostingBinary, NoPositiveWeightStartsAtMinusInfinity) {
  // Every label-1 row has weight 0, so the weighted positive share is 0 and its log is minus
  // infinity, since only the denominator is floored.
  auto task = with_weights(classif(column({1, 2, 3, 4}), {0, 1, 0, 1}), {1, 0, 1, 0});
  auto model = settings(2, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  EXPECT_EQ(gb.initial[0], -std::numeric_limits<double>::infinity());
  const auto cp = classes_of(*gb.predict(column({1, 2, 3, 4})));
  EXPECT_EQ(cp.predicted, (std::vector<std::uint64_t>{0, 0, 0, 0}));
  for (std::size_t i = 0; i < 4; ++i) {
    // sigmoid of minus infinity is exactly 0, and finite leaf additions cannot move an infinite
    // score, so the probabilities stay exactly 1 and 0.
    EXPECT_EQ((*cp.probabilities)(i, 0), 1.0);
    EXPECT_EQ((*cp.probabilities)(i, 1), 0.0);
  }
}

TEST(GradientBoostingBinary, ScoreZeroGivesLabelOne) {
  const auto task = classif(column({1, 2, 3, 4}), {0, 1, 0, 1});
  // Zero rounds: no trees, and two of four labels are 1, so the start is ln(0.5 / 0.5) = 0.
  auto model = settings(0, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(as_gb(*model).initial[0], 0.0);
  const auto cp = classes_of(*as_gb(*model).predict(column({7})));
  // A score of exactly 0 gives probability 0.5, and that tie resolves to label 1.
  EXPECT_EQ(cp.predicted[0], 1u);
  EXPECT_EQ((*cp.probabilities)(0, 1), 0.5);
}

TEST(GradientBoostingMulticlass, SharesThenNewtonLeavesPerClass) {
  // Three equal classes: c_k = ln(1/3), p = 1/3, h = 2/9. Class k's residuals are 2/3 on its two
  // rows and -1/3 elsewhere, so every depth-2 tree isolates them: Newton leaves (4/3)/(4/9) = 3 for
  // the class's own rows and -1.5 for every pair of other rows.
  const auto task = classif(column({1, 2, 3, 4, 5, 6}), {0, 0, 1, 1, 2, 2});
  // One round, lr 1, depth 2: enough for each class's tree to cut out its own pair of rows.
  auto model = settings(1, 1.0, 2).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  ASSERT_TRUE(gb.mode.variant == GBMode::Variant::MultiClassif);
  EXPECT_EQ(gb.mode.n_scores(), 3u);
  const double c = std::log(1.0 / 3.0);
  for (double v : gb.initial) EXPECT_EQ(v, c);
  // Each round grows one tree per class, so one round of three classes gives three trees.
  ASSERT_EQ(gb.trees.size(), 3u);

  const double expected[6][3] = {{3, -1.5, -1.5}, {3, -1.5, -1.5}, {-1.5, 3, -1.5},
                                 {-1.5, 3, -1.5}, {-1.5, -1.5, 3}, {-1.5, -1.5, 3}};
  for (std::size_t row = 0; row < 6; ++row) {
    for (std::size_t k = 0; k < 3; ++k) {
      // Tree k here belongs to class k, and the message names the row and class on failure.
      EXPECT_NEAR(gb.trees[k].route(task.x().row(row)).value, expected[row][k], 1e-12) << row << " " << k;
    }
  }
  const auto cp = classes_of(*gb.predict(task.x()));
  EXPECT_EQ(cp.predicted, (std::vector<std::uint64_t>{0, 0, 1, 1, 2, 2}));
  for (std::size_t row = 0; row < 6; ++row) {
    std::vector<double> scores(3);
    for (std::size_t k = 0; k < 3; ++k) scores[k] = c + 1.0 * gb.trees[k].route(task.x().row(row)).value;
    const auto p = softmax(scores);
    // Exact equality holds only if the softmax helper and the model add and divide in the same
    // order.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*cp.probabilities)(row, k), p[k]);
  }
}

TEST(GradientBoostingMulticlass, OneClassTaskRunsTheMulticlassRoad) {
  // A single-class task has one score and is not treated as binary.
  const auto task = classif(column({1, 2, 3}), {0, 0, 0});
  ASSERT_EQ(task.n_classes(), 1u);
  auto model = settings(4, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  EXPECT_TRUE(gb.mode.variant == GBMode::Variant::MultiClassif);
  // The one class has share 1, and ln 1 = 0.
  EXPECT_EQ(gb.initial, std::vector<double>{0.0});
  // Trees are still grown every round, four rounds times one class, even though they cannot change
  // the outcome.
  EXPECT_EQ(gb.trees.size(), 4u);
  const auto cp = classes_of(*gb.predict(column({1, 9})));
  EXPECT_EQ(cp.predicted, (std::vector<std::uint64_t>{0, 0}));
  // Softmax of a single score is exactly 1, and the probability matrix keeps one column.
  EXPECT_EQ((*cp.probabilities)(0, 0), 1.0);
  EXPECT_EQ(cp.probabilities->cols(), 1u);
}

TEST(GradientBoostingMulticlass, ClassWithoutRowsStartsAtBoundedLog) {
  // Four class names are declared but only labels 0 and 2 occur, so classes 1 and 3 have no rows.
  auto task = with_class_names(classif(column({1, 2, 3}), {0, 2, 2}), {"a", "b", "c", "d"});
  auto model = settings(0, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  ASSERT_EQ(gb.initial.size(), 4u);
  // Classes without rows take the negated bounded value rather than minus infinity.
  EXPECT_EQ(gb.initial[1], -34.538776394910684);
  EXPECT_EQ(gb.initial[3], -34.538776394910684);
  EXPECT_EQ(gb.initial[0], std::log(1.0 / 3.0));
  // No trees: softmax of the initial scores gives back the shares.
  const auto cp = classes_of(*gb.predict(column({5})));
  EXPECT_NEAR((*cp.probabilities)(0, 2), 2.0 / 3.0, 1e-12);
  // Class 2 holds two of three rows, so its share 2/3 is the largest.
  EXPECT_EQ(cp.predicted[0], 2u);
}

TEST(GradientBoostingMulticlass, TreesApplyRoundMajor) {
  // Two rounds of three classes: tree r * 3 + k feeds class k.
  const auto task = classif(Matrix(6, 2, {1, 6, 2, 5, 3, 4, 4, 3, 5, 2, 6, 1}), {0, 1, 2, 0, 1, 2});
  auto model = settings(2, 0.3, 2).train_classif(task);
  ASSERT_TRUE(model.ok());
  const auto& gb = as_gb(*model);
  ASSERT_EQ(gb.trees.size(), 6u);
  const auto cp = classes_of(*gb.predict(task.x()));
  for (std::size_t row = 0; row < 6; ++row) {
    std::vector<double> s = gb.initial;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::size_t k = 0; k < 3; ++k) s[k] = s[k] + 0.3 * gb.trees[r * 3 + k].route(task.x().row(row)).value;
    const auto p = softmax(s);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ((*cp.probabilities)(row, k), p[k]);
  }
}

TEST(GradientBoostingMulticlass, EqualProbabilitiesPickTheHighestClass) {
  const auto task = classif(column({1, 2, 3}), {0, 1, 2});
  // With no trees, three equal shares give equal probabilities for every class.
  auto model = settings(0, 0.1).train_classif(task);
  ASSERT_TRUE(model.ok());
  // On a tie the highest class index is chosen, here 2.
  EXPECT_EQ(classes_of(*as_gb(*model).predict(column({1}))).predicted[0], 2u);
}

TEST(GradientBoostingTraining, NaNIsRefusedWithItsPosition) {
  GradientBoosting gb = settings(1, 0.1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN sits at flat index 3 of a row-major 2x2, reported as zero-based row 1, column 1.
  auto r = gb.train_regress(regress(Matrix(2, 2, {1, 2, 3, nan}), {1, 2}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TorvoError::invalid_parameter("NaN found at row 1, column 1"));
  // Two NaNs are present; only the first in row-major order is reported.
  auto c = gb.train_classif(classif(Matrix(2, 2, {nan, 2, 3, nan}), {0, 1}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), TorvoError::invalid_parameter("NaN found at row 0, column 0"));
}

TEST(GradientBoostingTraining, NonPositiveSubsampleIsRefused) {
  // Zero, negative and NaN fractions are all refused with the same error kind.
  for (double f : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    GradientBoosting gb = settings(1, 0.1);
    gb.subsample = f;
    auto r = gb.train_regress(regress(column({1, 2}), {1, 2}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), TorvoError::Kind::InvalidParameter);
  }
}

TEST(GradientBoostingTraining, SameFitTwiceAndSeedOnlyMattersWhenSubsampling) {
  MatrixValues xs(40);
  std::vector<double> ys(40);
  for (std::size_t i = 0; i < 40; ++i) {
    // Since 7 and 40 share no factor, (7i) mod 40 visits each of 0..39 once, so all feature values
    // differ and are shuffled against the sine targets.
    xs[i] = static_cast<double>((i * 7) % 40);
    ys[i] = std::sin(static_cast<double>(i));
  }
  const auto task = regress(column(xs), ys);
  auto predict = [&](double subsample, std::uint64_t seed) {
    GradientBoosting gb = settings(5, 0.3);
    gb.subsample = subsample;
    gb.seed = seed;
    return values_of(*(*gb.train_regress(task))->predict(task.x()));
  };
  // At fraction 1.0 no rows are drawn, so the seed cannot change anything.
  EXPECT_EQ(predict(1.0, 1), predict(1.0, 2));
  // The same seed twice must give identical fits: nothing else random enters training.
  EXPECT_EQ(predict(0.5, 1), predict(0.5, 1));
  // At 0.5 different seeds choose different rows, so the predictions differ.
  EXPECT_NE(predict(0.5, 1), predict(0.5, 2));
}

TEST(GradientBoostingPrediction, ColumnCountMustMatch) {
  auto model = settings(1, 0.1).train_regress(regress(Matrix(2, 3, {1, 2, 3, 4, 5, 6}), {1, 2}));
  // The model learned three columns; four are refused before any tree is walked.
  auto p = (*model)->predict(Matrix(1, 4));
  ASSERT_FALSE(p.ok());
  // The error carries the expected count first, then the given one.
  EXPECT_EQ(p.error(), TorvoError::dimension_mismatch(3, 4));
}

TEST(GradientBoostingPrediction, TrainingScoresEqualPredictions) {
  // Regression with lr 0.5 on data that is not fitted exactly after 3 rounds.
  const auto task = regress(Matrix(5, 2, {1, 0, 2, 1, 3, 0, 4, 1, 5, 0}), {0.3, 1.7, 0.2, 5.0, -1.0});
  // Depth 1 gives stumps, three rounds at lr 0.5.
  auto model = settings(3, 0.5, 1).train_regress(task);
  const auto& gb = as_gb(*model);
  const auto v = values_of(*gb.predict(task.x()));
  for (std::size_t i = 0; i < 5; ++i) {
    double s = gb.initial[0];
    // Reference chain: start, then s + 0.5 times each leaf in list order; exact equality needs the
    // same order and form.
    for (const auto& t : gb.trees) s = s + 0.5 * t.route(task.x().row(i)).value;
    EXPECT_EQ(v[i], s);
  }
}

TEST(GradientBoostingImportance, NormalisedOrAbsent) {
  TrainedGradientBoosting gb;
  gb.feature_names = {"a", "b"};
  // Shares are raw values over their sum: 1/4 and 3/4.
  gb.feature_importances = {1.0, 3.0};
  auto shares = gb.feature_importance();
  ASSERT_TRUE(shares);
  EXPECT_EQ(*shares, (FeatureImportanceList{{"a", 0.25}, {"b", 0.75}}));
  gb.feature_importances = {0.0, 0.0};
  // A zero total gives no list rather than dividing by zero; so does an empty vector.
  EXPECT_FALSE(gb.feature_importance());
  gb.feature_importances = {};
  EXPECT_FALSE(gb.feature_importance());
}

TEST(SubsampleIndices, AllRowsInOrderWithoutDraws) {
  auto a = RandomStream::seeded(5);
  auto b = RandomStream::seeded(5);
  EXPECT_EQ(subsample_indices(4, a, 1.0), (std::vector<std::size_t>{0, 1, 2, 3}));
  // Any fraction at or above 1 returns every row in order.
  EXPECT_EQ(subsample_indices(4, a, 7.5), (std::vector<std::size_t>{0, 1, 2, 3}));
  // The streams still agree, so neither call above took a draw from a.
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(SubsampleIndices, HalfOfFiveKeepsThreeShuffledRows) {
  auto a = RandomStream::seeded(9);
  auto b = RandomStream::seeded(9);
  std::vector<std::size_t> all{0, 1, 2, 3, 4};
  b.permute(all);
  // Half of 5 keeps 3 rows, the first three of the permutation the same seeded stream yields.
  EXPECT_EQ(subsample_indices(5, a, 0.5), (std::vector<std::size_t>{all[0], all[1], all[2]}));
  auto c = RandomStream::seeded(9);
  // Even a tiny positive fraction keeps one row, and 0.0 keeps none, consistent with rounding the
  // count up.
  EXPECT_EQ(subsample_indices(5, c, 1e-9).size(), 1u);
  EXPECT_EQ(subsample_indices(5, c, 0.0).size(), 0u);
}

TEST(RefitLeafNewton, RatioOrKeptMean) {
  // One split at 2.5: the left leaf gets N / D = 0.3 / 0.6; the right leaf's D = 1e-15 keeps it.
  Tree tree;
  const auto root = tree.add_split(0, 2.5);
  tree.set_left(root, tree.add_value_leaf(7.0));
  tree.set_right(root, tree.add_value_leaf(-7.0));
  const Matrix x = column({1, 2, 3});
  const std::vector<std::size_t> rows{0, 1, 2};
  refit_leaf_newton(tree, x, rows, std::vector<double>{0.1, 0.2, 5.0}, std::vector<double>{0.3, 0.3, 1e-15});
  EXPECT_DOUBLE_EQ(tree.route(x.row(0)).value, 0.5);
  EXPECT_EQ(tree.route(x.row(2)).value, -7.0);
}

TEST(RefitLeafNewton, LeafWithoutRowsKeepsItsValue) {
  Tree tree;
  const auto root = tree.add_split(0, 2.5);
  tree.set_left(root, tree.add_value_leaf(7.0));
  tree.set_right(root, tree.add_value_leaf(-7.0));
  const Matrix x = column({1, 3});
  const std::vector<std::size_t> rows{0};
  // Only row 0 is listed, so row 1's entries are ignored and the right leaf has no rows; the left
  // leaf gets 1 / 2.
  refit_leaf_newton(tree, x, rows, std::vector<double>{1.0, 1.0}, std::vector<double>{2.0, 2.0});
  EXPECT_EQ(tree.route(x.row(0)).value, 0.5);
  EXPECT_EQ(tree.route(x.row(1)).value, -7.0);
}

// The presorted grower must give exactly the builder's trees and importance additions: continuous
// and heavily tied columns, signed zeros and infinities, shuffled subsamples, weights, depth and
// leaf-size limits.
struct GrowerCase {
  // n rows and p feature columns of generated data.
  std::size_t n, p;
  // ties draws small integers with signed zeros and column-0 infinities; weighted adds weights
  // with some zeros; subsample keeps 0.7 of the rows each round.
  bool ties, weighted, subsample;
  std::optional<std::uint64_t> depth;
  // Split and leaf-size limits passed to both growers unchanged.
  std::uint64_t min_split, min_leaf;
};

// Google Test calls PrintTo to show the parameter in failure output, so a failing case is named by
// its settings.
void PrintTo(const GrowerCase& c, std::ostream* out) {
  *out << test::setting_text("n", c.n) << ' ' << test::setting_text("p", c.p) << test::flag_text("ties", c.ties)
       << test::flag_text("weighted", c.weighted) << test::flag_text("subsample", c.subsample) << ' '
       << test::setting_text("depth", c.depth) << ' ' << test::setting_text("min_split", c.min_split) << ' '
       << test::setting_text("min_leaf", c.min_leaf);
}

class PresortedMatchesBuilder : public ::testing::TestWithParam<GrowerCase> {};

TEST_P(PresortedMatchesBuilder, SameTreesAndImportances) {
  const GrowerCase c = GetParam();
  // Seeded from n and p, so each case gets different but repeatable data.
  auto rng = RandomStream::seeded(c.n * 31 + c.p);
  Matrix x(c.n, c.p);
  for (std::size_t i = 0; i < c.n; ++i) {
    for (std::size_t j = 0; j < c.p; ++j) {
      // Tied cases draw from a few integers so many rows share a split value; others draw
      // continuous values in [-5, 5).
      double v = c.ties ? static_cast<double>(rng.index_in(0, 4)) : rng.unit_double() * 10.0 - 5.0;
      // -0.0 equals 0.0 under comparison, so both growers must treat the two zeros as one value.
      if (c.ties && v == 0.0 && rng.coin()) v = -0.0;
      // Occasional infinities only in column 0 check that both growers order them the same way.
      if (c.ties && j == 0 && rng.index_in(0, 20) == 0) v = std::numeric_limits<double>::infinity();
      x(i, j) = v;
    }
  }
  std::vector<double> w(c.n);
  // Some weights are exactly zero; those rows are dropped before growing in weighted cases.
  for (auto& v : w) v = rng.index_in(0, 5) == 0 ? 0.0 : rng.unit_double() * 3.0;
  // One column copy and one presorted grower serve all four rounds, so nothing carried between
  // grow calls may change a later tree.
  const ColumnMajorCopy columns(x);
  PresortedRegressor grower(columns.view(), c.p, {c.depth, c.min_split, c.min_leaf});
  for (int round = 0; round < 4; ++round) {
    std::vector<double> y(c.n);
    for (auto& v : y) v = c.ties ? static_cast<double>(rng.index_in(0, 3)) - 1.0 : rng.unit_double() - 0.5;
    // Subsampling draws from the same stream as the targets, so each round sees new rows.
    std::vector<std::size_t> rows = subsample_indices(c.n, rng, c.subsample ? 0.7 : 1.0);
    if (c.weighted) rows = retain_positive_weight(std::move(rows), w, c.n);

    TreeBuilder builder;
    builder.max_depth = c.depth;
    builder.feature_importances.assign(c.p, 0.0);
    builder.min_samples_split = c.min_split;
    builder.min_samples_leaf = c.min_leaf;
    builder.n_features = c.p;
    // The builder takes a random stream argument; a fresh one is passed each round.
    auto unused = RandomStream::seeded(0);
    const Tree expected = c.weighted ? builder.build_regressor_weighted(columns.view(), y, w, rows, 0, unused)
                                     : builder.build_regressor(columns.view(), y, rows, 0, unused);
    std::vector<double> importances(c.p, 0.0);
    // An empty span asks for unweighted growth, matching the builder's unweighted call.
    const Tree got = grower.grow(y, c.weighted ? std::span<const double>(w) : std::span<const double>(), rows,
                                 importances);
    // On mismatch the node counts of both trees are printed.
    EXPECT_TRUE(got == expected) << "round " << round << ": " << got.size() << " vs " << expected.size() << " nodes";
    // Importance additions must match exactly, not just in proportion.
    EXPECT_EQ(importances, builder.feature_importances) << "round " << round;
  }
}

// Cases include a single row, depth 0, no depth limit, and larger split and leaf minimums.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresortedMatchesBuilder,
    ::testing::Values(GrowerCase{200, 3, false, false, false, 3, 2, 1}, GrowerCase{200, 3, true, false, false, 4, 2, 1},
                      GrowerCase{300, 4, true, true, false, 5, 2, 1}, GrowerCase{300, 4, false, true, true, 3, 2, 1},
                      GrowerCase{257, 2, true, false, true, std::nullopt, 2, 1},
                      GrowerCase{257, 5, true, true, true, std::nullopt, 5, 3},
                      GrowerCase{150, 3, false, false, true, 8, 10, 4}, GrowerCase{1, 2, false, false, false, 3, 2, 1},
                      GrowerCase{64, 1, true, true, false, 0, 2, 1}));

}  // namespace
}  // namespace torvo
