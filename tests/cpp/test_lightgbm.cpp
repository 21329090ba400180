// The leaf-wise booster's sampling and tree builder, below the Python class.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "learner/hist/hist_bins.hpp"
#include "learner/hist/lgb_sampling.hpp"
#include "learner/hist/lgb_tree_builder.hpp"
#include "learner/hist/lightgbm.hpp"
#include "platform/parallel.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

std::vector<std::size_t> iota_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

TEST(LightGBMSampling, IndexSamplesKeepAtLeastOneAscending) {
  auto stream = RandomStream::seeded(1);
  auto half = lgb_sample_indices(stream, 7, 0.5);
  EXPECT_EQ(half.size(), 4u);
  EXPECT_TRUE(std::is_sorted(half.begin(), half.end()));
  EXPECT_EQ(lgb_sample_indices(stream, 7, 0.0).size(), 1u);
  EXPECT_EQ(lgb_sample_indices(stream, 7, -3.0).size(), 1u);
  EXPECT_EQ(lgb_sample_indices(stream, 0, 0.5).size(), 0u);
  // Fractions of one or more (and NaN) keep every index and draw nothing.
  auto a = RandomStream::seeded(9);
  auto b = RandomStream::seeded(9);
  EXPECT_EQ(lgb_sample_indices(a, 5, 1.0), iota_rows(5));
  EXPECT_EQ(lgb_sample_indices(a, 5, std::numeric_limits<double>::quiet_NaN()), iota_rows(5));
  EXPECT_EQ(lgb_sample_indices(a, 1, 0.1), iota_rows(1));  // one index: nothing to shuffle
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

TEST(LightGBMSampling, GossKeepsTopRowsInOrderAndWeightsTheDrawnOnes) {
  const std::size_t m = 1000;
  std::vector<double> grad(m);
  for (std::size_t i = 0; i < m; ++i) grad[i] = (i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(i % 250);
  auto stream = RandomStream::seeded(4);
  GossSample s = goss_sample(grad, iota_rows(m), m, stream, 0.2, 0.1);
  ASSERT_EQ(s.rows.size(), 300u);
  // The top 200 by |g| (values 249..200, four rows each), ties in row order.
  for (std::size_t i = 0; i + 1 < 200; ++i) {
    const double a = std::abs(grad[s.rows[i]]);
    const double b = std::abs(grad[s.rows[i + 1]]);
    EXPECT_TRUE(a > b || (a == b && s.rows[i] < s.rows[i + 1]));
  }
  EXPECT_EQ(std::abs(grad[s.rows[199]]), 200.0);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(s.weights[s.rows[i]], 1.0);
  for (std::size_t i = 200; i < 300; ++i) {
    EXPECT_LT(std::abs(grad[s.rows[i]]), 200.0);
    EXPECT_EQ(s.weights[s.rows[i]], 8.0);
  }
  EXPECT_EQ(std::count(s.weights.begin(), s.weights.end(), 0.0), 700);
}

TEST(LightGBMSampling, GossEdgeRates) {
  std::vector<double> grad = {0.0, 3.0, std::numeric_limits<double>::quiet_NaN(), -5.0, 1.0, 0.0};
  const std::size_t m = grad.size();
  // Bypass: rows as given, weight 1, nothing drawn.
  auto a = RandomStream::seeded(2);
  auto b = RandomStream::seeded(2);
  GossSample all = goss_sample(grad, {4, 1, 0}, m, a, 1.0, 0.0);
  EXPECT_EQ(all.rows, (std::vector<std::size_t>{4, 1, 0}));
  EXPECT_EQ(all.weights, (std::vector<double>{1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // top_rate >= 1 with other_rate > 0: every row, reordered by |g| (NaN after every number), no draw.
  GossSample sorted = goss_sample(grad, iota_rows(m), m, a, 1.0, 0.5);
  EXPECT_EQ(sorted.rows, (std::vector<std::size_t>{3, 1, 4, 0, 5, 2}));
  EXPECT_EQ(a.next_u64(), b.next_u64());
  // other_rate 0: only the top rows, yet the rest is shuffled.
  GossSample top = goss_sample(grad, iota_rows(m), m, a, 0.5, 0.0);
  EXPECT_EQ(top.rows, (std::vector<std::size_t>{3, 1, 4}));
  EXPECT_NE(a.next_u64(), b.next_u64());
  // top_rate 0: a uniform draw of ceil(b * m) rows weighted m / that count.
  GossSample drawn = goss_sample(grad, iota_rows(m), m, a, 0.0, 0.5);
  ASSERT_EQ(drawn.rows.size(), 3u);
  for (const std::size_t r : drawn.rows) EXPECT_EQ(drawn.weights[r], 2.0);
  // No rows: nothing selected.
  GossSample none = goss_sample(grad, {}, m, a, 0.2, 0.1);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(std::count(none.weights.begin(), none.weights.end(), 0.0), static_cast<long>(m));
}

TEST(LightGBMBuilder, FlooredGainAndSingleLeafWeights) {
  EXPECT_DOUBLE_EQ(floored_gain(10.0, 2.0, -10.0, 2.0, 0.0), 50.0);
  // A zero hessian floors the denominator at 1e-12.
  EXPECT_DOUBLE_EQ(floored_gain(1.0, 0.0, 0.0, 0.0, 0.0), 0.5 * (1e12 - 1e12));
  Matrix x(3, 1, {1.0, 2.0, 3.0});
  HistBins bins = HistBins::build_typed(x, 255, {});
  LGBTreeBuilder builder(x, bins);
  std::vector<double> grad = {1.0, 2.0, 4.0};
  std::vector<double> hess = {0.0, 0.0, 0.0};
  std::vector<double> weights = {1.0, 1.0, 1.0};
  std::vector<double> importance(1, 0.0);
  std::vector<std::size_t> cols = {0};
  std::vector<std::size_t> rows = iota_rows(3);
  XGBTree tree = builder.build(LGBTreeSettings{}, grad, hess, weights, rows, cols, importance);
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_EQ(tree.nodes[0].value, -7.0 / 1e-12);
  EXPECT_EQ(importance[0], 0.0);
}

TEST(LightGBMBuilder, EqualGainsGoToTheEarlierLeafAndTheLaterColumn) {
  // Two identical columns: the later one is split on. Rows mirror each other around the root's
  // split, so both children have the same best gain: the left one (opened first) splits next.
  Matrix x(8, 2, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8});
  HistBins bins = HistBins::build_typed(x, 255, {});
  LGBTreeBuilder builder(x, bins);
  std::vector<double> grad = {-3, -1, -3, -1, 3, 1, 3, 1};
  std::vector<double> hess(8, 1.0);
  std::vector<double> weights(8, 1.0);
  std::vector<double> importance(2, 0.0);
  std::vector<std::size_t> cols = {0, 1};
  LGBTreeSettings s;
  s.num_leaves = 3;
  XGBTree tree = builder.build(s, grad, hess, weights, iota_rows(8), cols, importance);
  ASSERT_EQ(tree.nodes.size(), 5u);
  EXPECT_EQ(tree.nodes[0].feature, 1u);
  EXPECT_EQ(tree.nodes[1].kind, XGBNode::Kind::Split);  // the left child
  EXPECT_EQ(tree.nodes[2].kind, XGBNode::Kind::Leaf);
  EXPECT_EQ(importance[0], 0.0);
}

TEST(LightGBMBuilder, EveryLeafPlannedAheadIsSplitOnceTheBudgetIsSpent) {
  // Leaves planned beside the best one are never more than the splits the budget leaves, so a tree
  // that spends its budget applies every plan it made. Rows and columns enough to plan ahead.
  if (pool_concurrency() < 2) GTEST_SKIP() << "plans are made ahead on two threads or more";
  const std::size_t n = 20000;
  const std::size_t m = 8;
  RandomStream rng = RandomStream::seeded(7);
  MatrixValues cells(n * m);
  for (double& v : cells) v = rng.unit_double();
  Matrix x(n, m, std::move(cells));
  HistBins bins = HistBins::build_typed(x, 255, {});
  std::vector<double> grad(n);
  for (std::size_t r = 0; r < n; ++r) grad[r] = x(r, 0) + 2.0 * x(r, 1) * x(r, 2) - 1.0 + 0.1 * rng.unit_double();
  const std::vector<double> hess(n, 1.0);
  const std::vector<double> weights(n, 1.0);
  const std::vector<std::size_t> cols = iota_rows(m);
  for (const std::uint64_t leaves : {3u, 4u, 5u, 8u, 12u, 31u}) {
    LGBTreeBuilder builder(x, bins);
    LGBTreeSettings s;
    s.num_leaves = leaves;
    std::vector<double> importance(m, 0.0);
    const XGBTree tree = builder.build(s, grad, hess, weights, iota_rows(n), cols, importance);
    ASSERT_EQ(tree.nodes.size(), 2 * leaves - 1) << leaves << " leaves";
    EXPECT_EQ(builder.plans_undone(), 0u) << leaves << " leaves";
  }
}

TEST(LightGBMLearner, ChecksBeforeTraining) {
  auto task = RegressionTask::create("t", Matrix(4, 1, {1, 2, 3, 4}), {0.0, 0.0, 1.0, 1.0}).value();
  LightGBM l;
  l.with_eval_set_classif(Matrix(1, 2, {0, 0}), {0, 1});
  EXPECT_EQ(l.train_regress(task).error().display(),
            "invalid parameter: eval_set's y_val holds integers (class labels) but y holds floats (a regression "
            "target): pass y_val as floats too, e.g. y_val.astype(float)");
  l.with_eval_set_regress(Matrix(1, 2, {0, 0}), {0, 1});
  EXPECT_EQ(l.train_regress(task).error().display(), "dimension mismatch: expected 1, got 2");
  l.with_eval_set_regress(Matrix(1, 1, {0}), {0, 1});
  EXPECT_EQ(l.train_regress(task).error().display(), "dimension mismatch: expected 1, got 2");
  EXPECT_EQ(l.id(), "lightgbm");
}

}  // namespace
}  // namespace torvo
