// XGBoost regression on small data checked by hand: thresholds, missing values, regularisation,
// monotone bounds, categories, objectives, early stopping, sampling and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "learner/hist/hist_bins.hpp"
#include "learner/hist/xgboost.hpp"

namespace torvo {
namespace {

// Stands for a missing feature value in training and prediction rows, and for an unset rate or
// delta in the sampling and refusal cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds an n-by-1 matrix. The size is read before the values are moved into the matrix.
Matrix column(MatrixValues values) {
  const std::size_t n = values.size();
  return Matrix(n, 1, std::move(values));
}

// Unwraps with value(), so every task built here is expected to be valid.
RegressionTask regress(Matrix x, std::vector<double> y) {
  return RegressionTask::create("t", std::move(x), std::move(y)).value();
}

// One tree of depth one with learning rate 1, so a prediction is the base score plus one unscaled
// leaf weight. This keeps the hand traces below exact; all other settings keep their defaults.
XGBoost one_round() {
  XGBoost xgb;
  xgb.n_estimators = 1;
  xgb.learning_rate = 1.0;
  xgb.max_depth = 1;
  return xgb;
}

// A dynamic_cast on a reference throws std::bad_cast if the model is of another kind, so a wrong
// model type fails the test with an exception.
const TrainedXGBoost& as_xgb(const TrainedModelPtr& model) { return dynamic_cast<const TrainedXGBoost&>(*model); }

// Wraps one row in a 1-by-p matrix and returns its single prediction. value() is taken without an
// error check, and std::get throws if the result is not a regression prediction.
double predict_one(const TrainedModelPtr& model, MatrixValues row) {
  const std::size_t p = row.size();
  auto out = model->predict(Matrix(1, p, std::move(row)));
  return std::get<RegressionPrediction>(out.value()).predicted[0];
}

// Base 5; gradients 5, 5, -5, -5 split at the midpoint 2.5 into leaves -10/3 and 10/3.
TEST(XGBoostRegression, MidpointThresholdAndEqualValueGoesRight) {
  auto model = one_round().train_regress(regress(column({1, 2, 3, 4}), {0, 0, 10, 10}));
  ASSERT_TRUE(model.ok());
  const auto& m = as_xgb(*model);
  EXPECT_EQ(m.initial, std::vector<double>{5.0});
  ASSERT_EQ(m.trees.size(), 1u);
  const XGBNode& root = m.trees[0].nodes[0];
  EXPECT_EQ(root.kind, XGBNode::Kind::Split);
  EXPECT_EQ(root.value, 2.5);
  // No training value is missing, so the side for missing values stays right.
  EXPECT_FALSE(root.nan_goes_left);
  // Right leaf weight is -G / (H + lambda). G is -10 from the two gradients of -5, H is 2, and 1.0
  // is the lambda the test assumes by default, giving 10/3.
  const double right = -(-10.0) / (2.0 + 1.0);
  // A value equal to the threshold goes right; one just below it goes left.
  EXPECT_EQ(predict_one(*model, {2.5}), 5.0 + right * 1.0);
  EXPECT_EQ(predict_one(*model, {2.4999}), 5.0 + (-10.0 / 3.0) * 1.0);
  // Gain 0.5 * (100/3 + 100/3 - 0/5), all of it on column 0.
  EXPECT_EQ(m.feature_importances, std::vector<double>{0.5 * (100.0 / 3.0 + 100.0 / 3.0 - 0.0 / 5.0)});
  // Shares are the gains normalised over columns. With one column holding all the gain, its share
  // is exactly 1.
  auto shares = m.feature_importance();
  ASSERT_TRUE(shares.has_value());
  EXPECT_EQ((*shares)[0].second, 1.0);
}

// A missing value goes to the side with the higher gain (missing-right tried first).
TEST(XGBoostRegression, MissingValuesFollowTheBetterSide) {
  struct Case {
    std::vector<double> y;
    bool nan_left;
    double nan_prediction;
  };
  // Base 6: missing right gains 42 (leaf 12/4 = 3); base 4: missing left gains 42 (leaf -12/4).
  const Case cases[] = {{{0, 0, 10, 10, 10}, false, 6.0 + 3.0}, {{0, 0, 10, 10, 0}, true, 4.0 - 3.0}};
  for (const Case& c : cases) {
    // The fifth row is missing, so the split at 2.5 is scored with it on each side. In the first
    // case the gradients are 6, 6, -4, -4, -4; missing right gives G -12 and H 3, hence leaf 12/4.
    auto model = one_round().train_regress(regress(column({1, 2, 3, 4, kNaN}), c.y));
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(as_xgb(*model).trees[0].nodes[0].nan_goes_left, c.nan_left);
    EXPECT_EQ(predict_one(*model, {kNaN}), c.nan_prediction);
  }
}

TEST(XGBoostRegression, RegularisationOfLeavesAndSplits) {
  const auto task = regress(column({1, 2, 3, 4}), {0, 0, 10, 10});
  struct Case {
    double lambda, alpha, gamma;
    double right_prediction;
  };
  // With lambda 1 and alpha 2, the right gradient sum -10 shrinks to -8 and the weight is 8/(2+1).
  // With gamma 40, the best gain 0.5 * (100/3 + 100/3) ≈ 33.3 falls short, so no split is made.
  const Case cases[] = {
      {0.0, 0.0, 0.0, 5.0 + 10.0 / 2.0},          // -G / H
      {1.0, 2.0, 0.0, 5.0 + 8.0 / 3.0},           // soft threshold |G| - alpha
      {1.0, 20.0, 0.0, 5.0 + 0.0},                // |G| <= alpha: weight 0
      {1.0, 0.0, 40.0, 5.0 + 0.0},                // gamma above the gain: a single leaf
  };
  for (const Case& c : cases) {
    XGBoost xgb = one_round();
    xgb.lambda_ = c.lambda;
    xgb.alpha = c.alpha;
    xgb.gamma = c.gamma;
    auto model = xgb.train_regress(task);
    ASSERT_TRUE(model.ok());
    // Input 4.0 lands in the right leaf, or in the root leaf when no split is made. The root leaf
    // weighs 0 because base 5 makes the total gradient 0.
    EXPECT_EQ(predict_one(*model, {4.0}), c.right_prediction) << c.lambda << " " << c.alpha << " " << c.gamma;
  }
  // The lone-leaf tree records no gain, so feature_importance returns no value at all rather than
  // zero shares.
  XGBoost xgb = one_round();
  xgb.gamma = 40.0;
  auto model = xgb.train_regress(task);
  EXPECT_EQ(as_xgb(*model).trees[0].nodes.size(), 1u);
  EXPECT_FALSE(model.value()->feature_importance().has_value());
}

TEST(XGBoostRegression, MonotoneConstraintsOrderThePredictions) {
  // A noisy falling-then-rising target: unconstrained trees follow it, constrained ones may not.
  MatrixValues xs;
  std::vector<double> ys;
  // Sixty points with a V-shaped target around 30, plus a small repeating term from (7i mod 5).
  for (int i = 0; i < 60; ++i) {
    xs.push_back(i);
    ys.push_back(std::abs(i - 30.0) + ((i * 7) % 5));
  }
  // Both the rising (+1) and falling (-1) constraint are trained for 20 rounds, otherwise with
  // default settings.
  for (const std::int8_t sign : {std::int8_t{1}, std::int8_t{-1}}) {
    XGBoost xgb;
    xgb.n_estimators = 20;
    xgb.monotone_constraints = std::vector<std::int8_t>{sign};
    auto model = xgb.train_regress(regress(column(xs), ys));
    ASSERT_TRUE(model.ok());
    MatrixValues grid;
    // The grid runs past both ends of the training range, so order is also checked where no
    // training point lies.
    for (int i = -5; i < 70; ++i) grid.push_back(i * 1.0);
    const auto pred = std::get<RegressionPrediction>(model.value()->predict(column(grid)).value()).predicted;
    for (std::size_t i = 1; i < pred.size(); ++i) {
      // Neighbouring grid points may be equal but never reversed.
      if (sign > 0) EXPECT_LE(pred[i - 1], pred[i]) << i;
      else EXPECT_GE(pred[i - 1], pred[i]) << i;
    }
  }
}

TEST(XGBoostRegression, CategoricalPrefixSplitSendsUnseenCodesRight) {
  // Category 1 is high: sorted by G/H it comes first and goes left alone.
  auto task = regress(column({0, 1, 2, 0, 1, 2}), {0, 10, 0, 0, 10, 0});
  const std::size_t cat[] = {0};
  // Marks column 0 as categorical; value() assumes the index is accepted.
  task = with_categorical_features(std::move(task), cat).value();
  auto model = one_round().train_regress(task);
  ASSERT_TRUE(model.ok());
  const XGBTree& tree = as_xgb(*model).trees[0];
  ASSERT_EQ(tree.nodes[0].kind, XGBNode::Kind::CatSplit);
  // cats holds the codes the split sends left. Only code 1 is listed, so codes 0 and 2 go right.
  EXPECT_EQ(std::vector<std::uint16_t>(tree.cats.begin(), tree.cats.end()), (std::vector<std::uint16_t>{1}));
  EXPECT_NE(predict_one(*model, {1.0}), predict_one(*model, {0.0}));
  EXPECT_EQ(predict_one(*model, {7.0}), predict_one(*model, {0.0}));  // unseen code: right
  EXPECT_EQ(predict_one(*model, {1.9}), predict_one(*model, {1.0}));  // truncated to code 1
}

TEST(XGBoostRegression, HuberAndPoissonObjectives) {
  const auto task = regress(column({1, 2, 3, 4}), {1, 2, 3, 10});
  XGBoost huber;
  huber.objective = XGBObjective::huber(0.0);  // every gradient clamps to 0: leaves of weight 0
  auto hm = huber.train_regress(task);
  ASSERT_TRUE(hm.ok());
  // The base score is 4, the mean of 1, 2, 3 and 10, and weight-0 leaves leave it unchanged.
  EXPECT_EQ(predict_one(*hm, {4.0}), 4.0);

  XGBoost poisson;
  poisson.objective = XGBObjective::poisson();
  // With no rounds the model is just the base log(4) passed through the Exp transform, so every
  // row predicts 4.
  poisson.n_estimators = 0;
  auto pm = poisson.train_regress(task);
  ASSERT_TRUE(pm.ok());
  EXPECT_EQ(as_xgb(*pm).transform, PredTransform::Exp);
  EXPECT_EQ(as_xgb(*pm).initial[0], std::log(4.0));
  EXPECT_EQ(predict_one(*pm, {1.0}), std::exp(std::log(4.0)));
  poisson.n_estimators = 30;
  auto trained = poisson.train_regress(task);
  EXPECT_GT(predict_one(*trained, {4.0}), 5.0);  // exp output follows the large count
  // The Exp transform keeps every prediction above zero.
  EXPECT_GT(predict_one(*trained, {1.0}), 0.0);
}

TEST(XGBoostRegression, EarlyStoppingOnEvalSetAndTrainingLoss) {
  // A constant target: every round's loss equals the first one, so only the first tree is kept.
  const auto task = regress(column({1, 2, 3, 4}), {3, 3, 3, 3});
  XGBoost xgb;
  xgb.n_estimators = 1'000'000'000'000'000ULL;  // nothing is sized by it
  // With no eval set the training loss is watched. Two rounds without a better loss end training,
  // and the tree count falls back to the best round.
  xgb.early_stopping_rounds = 2;
  auto on_train = xgb.train_regress(task);
  ASSERT_TRUE(on_train.ok());
  EXPECT_EQ(as_xgb(*on_train).trees.size(), 1u);
  // The eval set repeats the constant target, so its loss never improves either.
  xgb.with_eval_set_regress(column({1.5, 2.5}), {3, 3});
  auto on_eval = xgb.train_regress(task);
  ASSERT_TRUE(on_eval.ok());
  EXPECT_EQ(as_xgb(*on_eval).trees.size(), 1u);
  // Zero patience turns early stopping off, and exactly n_estimators trees are built.
  xgb.early_stopping_rounds = 0;
  xgb.n_estimators = 7;
  EXPECT_EQ(as_xgb(*xgb.train_regress(task)).trees.size(), 7u);

  // An eval loss that rises after the first round keeps the best count.
  XGBoost rising;
  rising.n_estimators = 50;
  rising.early_stopping_rounds = 3;
  // The eval targets are the training targets flipped. Fitting the training data drives the eval
  // loss up, so training stops before 50 rounds.
  rising.with_eval_set_regress(column({1, 2, 3, 4}), {10, 0, 10, 0});
  auto model = rising.train_regress(regress(column({1, 2, 3, 4}), {0, 10, 0, 10}));
  ASSERT_TRUE(model.ok());
  EXPECT_LT(as_xgb(*model).trees.size(), 50u);
}

TEST(XGBoostRegression, RefusalsInTheirOrder) {
  const auto task = regress(Matrix(2, 2, MatrixValues{1, 2, 3, 4}), {1, 2});
  auto weighted = with_weights(task, {1.0, 1.0});
  struct Case {
    const char* name;
    XGBoost cfg;
    bool weighted_task;
    std::string message;
  };
  // Each case is pushed with a copy of c. Then c is changed so that the next check becomes the
  // first to fail, so the sequence shows the order in which train_regress tests its inputs.
  std::vector<Case> cases;
  {
    XGBoost c;
    c.sample_weights = std::vector<double>{1.0, 1.0};
    // The constraint {5} is wrong in count and value from the start. Yet its error appears only
    // once the eval set is gone, and as a count error. So constraint checks follow the eval-set
    // checks, and count comes before value.
    c.monotone_constraints = std::vector<std::int8_t>{5};
    cases.push_back({"both weights", c, true,
                     "invalid parameter: XGBoost: weights provided both via with_sample_weights and Task::with_weights; use one"});
    c.sample_weights = std::vector<double>{1.0};
    cases.push_back({"weight count", c, false, "dimension mismatch: expected 2, got 1"});
    c.sample_weights.reset();
    // This eval set has both the wrong label kind and three columns. Only the kind is reported, so
    // it is checked before the column count.
    c.with_eval_set_classif(Matrix(1, 3), {0});
    cases.push_back({"eval kind", c, false,
                     "invalid parameter: eval_set's y_val holds integers (class labels) but y holds floats (a regression "
                     "target): pass y_val as floats too, e.g. y_val.astype(float)"});
    // Three columns and two targets for one row: the column count is reported before the target
    // count.
    c.with_eval_set_regress(Matrix(1, 3), {0.0, 1.0});
    cases.push_back({"eval columns", c, false, "dimension mismatch: expected 2, got 3"});
    c.with_eval_set_regress(Matrix(1, 2), {0.0, 1.0});
    cases.push_back({"eval targets", c, false, "dimension mismatch: expected 1, got 2"});
    c.eval_set.reset();
    cases.push_back({"constraint count", c, false, "dimension mismatch: expected 2, got 1"});
    c.monotone_constraints = std::vector<std::int8_t>{1, 2};
    cases.push_back({"constraint value", c, false, "invalid parameter: monotone constraints must be -1, 0, or +1"});
    c.monotone_constraints.reset();
    c.objective = XGBObjective::huber(-0.5);
    c.early_stopping_rounds = 1;
    // The empty eval set with early stopping on would also fail, but the delta check comes first.
    // Once the objective is reset to squared error, the empty set is the only fault left.
    c.with_eval_set_regress(Matrix(0, 2), {});
    cases.push_back({"negative delta", c, false, "invalid parameter: huber_delta must be at least 0, got -0.5"});
    c.objective = XGBObjective::huber(kNaN);
    cases.push_back({"NaN delta", c, false, "invalid parameter: huber_delta must be at least 0, got NaN"});
    c.objective = XGBObjective::squared_error();
    cases.push_back({"empty eval set", c, false,
                     "invalid parameter: eval_set has no rows; early stopping needs at least one"});
  }
  for (const Case& c : cases) {
    auto r = c.cfg.train_regress(c.weighted_task ? weighted : task);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
  // Without early stopping an empty eval set is never read; other objectives ignore the delta.
  XGBoost quiet;
  quiet.with_eval_set_regress(Matrix(0, 2), {});
  quiet.objective = XGBObjective::poisson();
  // Setting huber_delta directly gives a poisson objective with a negative delta, which training
  // accepts.
  quiet.objective.huber_delta = -1.0;
  EXPECT_TRUE(quiet.train_regress(task).ok());
}

TEST(XGBoostRegression, SamplingDrawsAsDocumented) {
  auto rs = RandomStream::seeded(7);
  // Ten rows and three columns at rate 0.5 give five distinct rows and two columns. Rows keep
  // their shuffle order, while columns come back sorted.
  auto [rows, cols] = XGBoost::sample(rs, 10, 3, 0.5, 0.5);
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(std::set<std::size_t>(rows.begin(), rows.end()).size(), 5u);
  EXPECT_EQ(cols.size(), 2u);
  EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));
  // The same draws by hand: a shuffle of all ten rows, then of all three columns.
  auto ref = RandomStream::seeded(7);
  std::vector<std::size_t> all_rows(10), all_cols(3);
  std::iota(all_rows.begin(), all_rows.end(), 0);
  std::iota(all_cols.begin(), all_cols.end(), 0);
  // Rows are shuffled before columns on the same stream; the reverse order would change both
  // draws.
  ref.permute(all_rows);
  ref.permute(all_cols);
  EXPECT_EQ(rows, std::vector<std::size_t>(all_rows.begin(), all_rows.begin() + 5));
  std::vector<std::size_t> two(all_cols.begin(), all_cols.begin() + 2);
  std::sort(two.begin(), two.end());
  EXPECT_EQ(cols, two);

  struct Case {
    double subsample, colsample;
    std::size_t rows, cols;
  };
  // Rates at or below zero draw no rows but still keep one column. NaN and rates of 1 or more take
  // everything, and a tiny column rate still keeps one column.
  const Case cases[] = {{0.0, 0.0, 0, 1}, {-3.0, -1.0, 0, 1}, {kNaN, kNaN, 10, 3}, {1.0, 1.0, 10, 3}, {2.0, 0.01, 10, 1}};
  for (const Case& c : cases) {
    auto s = RandomStream::seeded(1);
    auto [r, k] = XGBoost::sample(s, 10, 3, c.subsample, c.colsample);
    EXPECT_EQ(r.size(), c.rows);
    EXPECT_EQ(k.size(), c.cols);
  }
  // Nothing drawn without sampling: the stream is where it started.
  auto untouched = RandomStream::seeded(1);
  (void)XGBoost::sample(untouched, 10, 3, 1.0, 1.0);
  // Equal next draws show that sample took nothing from the stream when both rates are 1.
  EXPECT_EQ(untouched.next_u32(), RandomStream::seeded(1).next_u32());
}

TEST(XGBoostRegression, PredictionEdgesAndColumnCount) {
  auto model = one_round().train_regress(regress(column({1, 2, 3, 4}), {0, 0, 10, 10}));
  auto wrong = model.value()->predict(Matrix(2, 3));
  ASSERT_FALSE(wrong.ok());
  // The column count is checked before any row is read.
  EXPECT_EQ(wrong.error().display(), "dimension mismatch: expected 1, got 3");
  // A zero-row matrix with the wrong column count is still refused.
  EXPECT_FALSE(model.value()->predict(Matrix(0, 2)).ok());
  auto empty = model.value()->predict(Matrix(0, 1));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(std::get<RegressionPrediction>(empty.value()).predicted.empty());
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities fall into the outer leaves: minus infinity goes left like 1.0, plus infinity goes
  // right like 4.0.
  EXPECT_EQ(predict_one(*model, {-inf}), predict_one(*model, {1.0}));
  EXPECT_EQ(predict_one(*model, {inf}), predict_one(*model, {4.0}));
}

TEST(XGBoostRegression, SameSeedSameModelWithSampling) {
  MatrixValues xs;
  std::vector<double> ys;
  for (int i = 0; i < 200; ++i) {
    xs.push_back((i * 37) % 101);
    xs.push_back((i * 11) % 17);
    ys.push_back((i * 13) % 29);
  }
  XGBoost xgb;
  xgb.n_estimators = 10;
  xgb.subsample = 0.7;
  xgb.colsample_bytree = 0.5;
  // Two runs of the same configuration on the same task must give equal trees and importances even
  // with row and column sampling on, so the random draws repeat from run to run.
  const auto task = regress(Matrix(200, 2, xs), ys);
  auto a = xgb.train_regress(task);
  auto b = xgb.train_regress(task);
  EXPECT_TRUE(as_xgb(*a).trees == as_xgb(*b).trees);
  EXPECT_EQ(as_xgb(*a).feature_importances, as_xgb(*b).feature_importances);
}

TEST(HistBins, EdgesAndCodes) {
  {
    // Edges are the distinct values above the smallest, closed by infinity. A value's code is the
    // index of the first edge above it: 1 gives 0, 2 gives 1, 3 gives 2. Missing values get code
    // 255.
    auto b = HistBins::build_typed(column({3, 1, 2, kNaN}), 256, {});
    EXPECT_EQ(b.edges[0], (std::vector<double>{2, 3, std::numeric_limits<double>::infinity()}));
    EXPECT_EQ(b.bins[0], (std::vector<std::uint8_t>{2, 0, 1, 255}));
  }
  {
    MatrixValues v(10);
    std::iota(v.begin(), v.end(), 1.0);
    // With two bins the cut lands at 6, putting five values in each bin.
    auto b = HistBins::build_typed(column(v), 2, {});
    EXPECT_EQ(b.edges[0], (std::vector<double>{6, std::numeric_limits<double>::infinity()}));
    EXPECT_EQ(b.bins[0], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  }
  {
    MatrixValues v(255);
    std::iota(v.begin(), v.end(), 0.0);
    // Code 255 is kept for missing values, so at most 255 real bins exist. Asking for 256 gives
    // the same 255 as asking for 255.
    for (const std::uint64_t max_bins : {255u, 256u}) {
      auto b = HistBins::build_typed(column(v), max_bins, {});
      EXPECT_EQ(b.n_bins(0), 255u);
      EXPECT_EQ(b.bins[0].back(), 254);
    }
  }
  {
    // An all-missing column still reports one bin.
    auto b = HistBins::build_typed(column({kNaN, kNaN}), 256, {});
    EXPECT_EQ(b.n_bins(0), 1u);
    EXPECT_EQ(b.bins[0], (std::vector<std::uint8_t>{255, 255}));
  }
  {
    const FeatureKind kinds[] = {FeatureKind::categorical(10)};
    // Category codes are truncated and clamped: 3.7 gives 3, -2.0 gives 0, and 1e30 gives the last
    // code, 9.
    auto b = HistBins::build_typed(column({3.7, -2.0, 1e30, kNaN}), 256, kinds);
    EXPECT_EQ(b.bins[0], (std::vector<std::uint8_t>{3, 0, 9, 255}));
    const FeatureKind many[] = {FeatureKind::categorical(1000)};
    // A category count above 254 is capped at 254 and the kind is rewritten to match, so code 300
    // clamps to 253.
    auto c = HistBins::build_typed(column({300}), 256, many);
    EXPECT_EQ(c.n_bins(0), 254u);
    EXPECT_EQ(c.bins[0][0], 253);
    EXPECT_EQ(c.kinds[0], FeatureKind::categorical(254));
  }
}

}  // namespace
}  // namespace torvo
