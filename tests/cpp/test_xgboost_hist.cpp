// The XGBoost histogram road: the switch from the exact road, bin-edge thresholds, the pool's
// subtraction and searches, and which child derives its histograms (seen through the two tie rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "learner/hist/hist_pool.hpp"
#include "learner/hist/xgboost.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

RegressionTask regress(Matrix x, std::vector<double> y) {
  return RegressionTask::create("t", std::move(x), std::move(y)).value();
}

const TrainedXGBoost& as_xgb(const TrainedModelPtr& model) { return dynamic_cast<const TrainedXGBoost&>(*model); }

XGBoost one_tree(std::uint64_t max_bins, std::uint64_t depth) {
  XGBoost xgb;
  xgb.n_estimators = 1;
  xgb.learning_rate = 1.0;
  xgb.max_depth = depth;
  xgb.max_bins = max_bins;
  return xgb;
}

// A step at n/2 over irregular values: the exact road splits at a midpoint (no value of x), the
// histogram road at the next distinct value (a bin edge, a value of x).
bool root_threshold_is_a_value(std::size_t n, double subsample) {
  MatrixValues xs(n);
  std::vector<double> ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = std::sqrt(static_cast<double>(i) + 1.0) * 3.7;
    ys[i] = i < n / 2 ? 0.0 : 1.0;
  }
  XGBoost xgb = one_tree(256, 1);
  xgb.subsample = subsample;
  auto model = xgb.train_regress(regress(Matrix(n, 1, xs), ys));
  const double t = as_xgb(*model).trees[0].nodes[0].value;
  return std::find(xs.begin(), xs.end(), t) != xs.end();
}

TEST(XGBoostHist, MoreSampledRowsThanBinsTakeTheHistogramRoad) {
  EXPECT_FALSE(root_threshold_is_a_value(256, 1.0));
  EXPECT_TRUE(root_threshold_is_a_value(257, 1.0));
  // The sampled count decides: ceil(0.498 * 514) is 256, 0.5 * 514 is 257.
  EXPECT_FALSE(root_threshold_is_a_value(514, 0.498));
  EXPECT_TRUE(root_threshold_is_a_value(514, 0.5));
}

TEST(XGBoostHist, HandCheckedOneSplitOnBinEdges) {
  // max_bins 3 on 1, 2, 3, 4: edges [2, 3, inf]; bins {1}, {2}, {3, 4}; the step falls at edge 3.
  const double xs[] = {1, 2, 3, 4, kNaN};
  auto model = one_tree(3, 1).train_regress(regress(Matrix(5, 1, MatrixValues(xs, xs + 5)), {0, 0, 10, 10, 10}));
  ASSERT_TRUE(model.ok());
  const XGBTree& t = as_xgb(*model).trees[0];
  EXPECT_EQ(t.nodes[0].kind, XGBNode::Kind::Split);
  EXPECT_EQ(t.nodes[0].value, 3.0);
  // Base 6: missing right gains 42 against 18.7 for missing left (as on the exact road).
  EXPECT_FALSE(t.nodes[0].nan_goes_left);
  EXPECT_EQ(t.nodes[t.nodes[0].left].value, -12.0 / 3.0);
  EXPECT_EQ(t.nodes[t.nodes[0].right].value, 12.0 / 4.0);
}

// Two identical columns: a node that accumulates its own histograms keeps the earlier column on a
// tie, a node with derived histograms the later one.
TEST(XGBoostHist, EqualChildrenLeftAccumulatesRightDerives) {
  // max_bins 4 on 1..8: bins {1,2} {3,4} {5,6} {7,8}; the root splits 4 / 4 at 5.
  MatrixValues xs;
  for (int i = 1; i <= 8; ++i) {
    xs.push_back(i);
    xs.push_back(i);
  }
  auto model = one_tree(4, 2).train_regress(regress(Matrix(8, 2, xs), {0, 0, 5, 5, 10, 10, 15, 15}));
  ASSERT_TRUE(model.ok());
  const XGBTree& t = as_xgb(*model).trees[0];
  const XGBNode& root = t.nodes[0];
  EXPECT_EQ(root.feature, 0u);
  EXPECT_EQ(root.value, 5.0);
  EXPECT_EQ(t.nodes[root.left].feature, 0u);
  EXPECT_EQ(t.nodes[root.left].value, 3.0);
  EXPECT_EQ(t.nodes[root.right].feature, 1u);
  EXPECT_EQ(t.nodes[root.right].value, 7.0);
}

TEST(XGBoostHist, OneRowSmallerChildLeavesTheLargerToAccumulate) {
  // max_bins 8 on 1..9: bins {1} {2} ... {7} {8, 9}. The root isolates x = 1; the 8-row right child
  // computes its own histograms and keeps the earlier column.
  MatrixValues xs;
  for (int i = 1; i <= 9; ++i) {
    xs.push_back(i);
    xs.push_back(i);
  }
  auto model = one_tree(8, 2).train_regress(regress(Matrix(9, 2, xs), {100, 0, 0, 0, 0, 10, 10, 10, 10}));
  ASSERT_TRUE(model.ok());
  const XGBTree& t = as_xgb(*model).trees[0];
  EXPECT_EQ(t.nodes[0].value, 2.0);
  EXPECT_EQ(t.nodes[t.nodes[0].right].feature, 0u);
  EXPECT_EQ(t.nodes[t.nodes[0].right].value, 6.0);
}

TEST(XGBoostHist, DepthLimitChildrenAreLeavesFromTheirSums) {
  MatrixValues xs(300);
  std::vector<double> ys(300);
  for (std::size_t i = 0; i < 300; ++i) {
    xs[i] = static_cast<double>(i % 37);
    ys[i] = xs[i] < 20 ? 1.0 : 4.0;
  }
  auto model = one_tree(256, 1).train_regress(regress(Matrix(300, 1, xs), ys));
  const XGBTree& t = as_xgb(*model).trees[0];
  ASSERT_EQ(t.nodes.size(), 3u);
  double gl = 0, hl = 0, gr = 0, hr = 0;
  const double base = as_xgb(*model).initial[0];
  for (std::size_t i = 0; i < 300; ++i) {
    if (xs[i] < t.nodes[0].value) {
      gl += base - ys[i];
      hl += 1;
    } else {
      gr += base - ys[i];
      hr += 1;
    }
  }
  EXPECT_EQ(t.nodes[t.nodes[0].left].value, -gl / (hl + 1.0));
  EXPECT_EQ(t.nodes[t.nodes[0].right].value, -gr / (hr + 1.0));
}

TEST(HistPool, SubtractionIsParentMinusChildEntryByEntry) {
  HistPool pool;
  pool.reset(3, 2);
  auto parent = pool.clear_level(0);
  auto child = pool.clear_level(1);
  ASSERT_EQ(parent.size(), 2u * 8u);
  for (std::size_t j = 0; j < parent.size(); ++j) {
    parent[j] = 1.5 * static_cast<double>(j) + 0.1;
    child[j] = 0.25 * static_cast<double>(j);
  }
  std::vector<double> expected(parent.size());
  for (std::size_t j = 0; j < parent.size(); ++j) expected[j] = parent[j] - child[j];
  pool.subtract_in_place(0, 1);
  auto after = pool.level(1);
  EXPECT_EQ(std::vector<double>(after.begin(), after.end()), expected);
}

TEST(HistPool, FindBestKeepsTheLaterOfEqualColumnsAndChecksPlainMonotoneWeights) {
  // Two columns with the histogram g = [-2, 1, 1], h = [1, 1, 1]: bin 0 gains 1.6667 in both.
  const double xs[] = {0, 0, 1, 1, 2, 2};
  auto bins = HistBins::build_typed(Matrix(3, 2, MatrixValues(xs, xs + 6)), 256, {});
  HistPool pool;
  pool.reset(4, 2);
  auto level = pool.clear_level(0);
  const double g[] = {-2, 1, 1};
  for (std::size_t pos = 0; pos < 2; ++pos)
    for (std::size_t b = 0; b < 3; ++b) {
      level[pos * pool.stride() + b] = g[b];
      level[pos * pool.stride() + 4 + b] = 1.0;
    }
  const std::size_t features[] = {0, 1};
  auto best = pool.find_best(0, features, bins, 1.0, 0.0, {}, 1.0);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->feature, 1u);
  EXPECT_EQ(best->bin, 0u);
  EXPECT_NEAR(best->gain, 0.5 * (4.0 / 3.0 + 4.0 / 2.0), 1e-15);
  const std::int8_t increasing[] = {1, 1};
  EXPECT_FALSE(pool.find_best(0, features, bins, 1.0, 0.0, increasing, 1.0).has_value());
  const std::int8_t decreasing[] = {-1, -1};
  EXPECT_TRUE(pool.find_best(0, features, bins, 1.0, 0.0, decreasing, 1.0).has_value());
  EXPECT_FALSE(pool.find_best(0, {}, bins, 1.0, 0.0, {}, 1.0).has_value());
}

TEST(XGBoostHist, HugeDepthLimitGrowsOnlyAsDeepAsTheData) {
  MatrixValues xs(600);
  std::vector<double> ys(600);
  for (std::size_t i = 0; i < 600; ++i) {
    xs[i] = static_cast<double>(i);
    ys[i] = std::pow(2.0, static_cast<double>(i % 40));  // a chain of ever larger residuals
  }
  XGBoost xgb;
  xgb.n_estimators = 2;
  xgb.max_depth = std::numeric_limits<std::uint64_t>::max();
  xgb.lambda_ = 0.0;
  auto model = xgb.train_regress(regress(Matrix(600, 1, xs), ys));
  ASSERT_TRUE(model.ok());
  EXPECT_GT(as_xgb(*model).trees[0].depth(), 6u);
}

}  // namespace
}  // namespace torvo
