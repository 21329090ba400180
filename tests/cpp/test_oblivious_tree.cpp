// Oblivious tree growing: leaf weights, the tie rules, missing values, empty children, lambda 0 and
// thread-count independence.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "learner/catboost/oblivious_tree.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::size_t> all_rows(std::size_t n) {
  std::vector<std::size_t> rows(n);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  return rows;
}

// Rows of one column each, given column by column.
Matrix columns(const std::vector<std::vector<double>>& cols) {
  Matrix x(cols[0].size(), cols.size());
  for (std::size_t c = 0; c < cols.size(); ++c)
    for (std::size_t r = 0; r < cols[c].size(); ++r) x(r, c) = cols[c][r];
  return x;
}

ObliviousTree grow(const Matrix& x, const std::vector<double>& g, const std::vector<double>& h, double lambda,
                   std::uint64_t depth) {
  const HistBins bins = HistBins::build_typed(x, 64, {});
  return build_oblivious_tree(bins, g, h, lambda, all_rows(x.rows()), depth, x.cols());
}

TEST(ObliviousTree, DepthZeroIsOneNewtonLeaf) {
  const Matrix x = columns({{1, 2, 3}});
  const ObliviousTree t = grow(x, {1, 2, 3}, {1, 1, 1}, 1.0, 0);
  EXPECT_TRUE(t.splits.empty() && t.nan_left.empty() && t.gains.empty());
  EXPECT_EQ(t.leaf_weights, (std::vector<double>{-6.0 / 4.0}));
  // H + lambda at most 0: the leaf is 0.0.
  EXPECT_EQ(grow(x, {1, 2, 3}, {0, 0, 0}, 0.0, 3).leaf_weights, (std::vector<double>{0.0}));
}

TEST(ObliviousTree, TiesGoToTheLowestFeatureTheLowestBinAndMissingRight) {
  // Splits after 1 and after 2 have equal gains (1/3 + 1/2); the two columns are equal.
  const Matrix x = columns({{1, 2, 3}, {1, 2, 3}});
  const ObliviousTree t = grow(x, {1, 0, -1}, {1, 1, 1}, 1.0, 1);
  ASSERT_EQ(t.splits.size(), 1u);
  EXPECT_EQ(t.splits[0].first, 0u);
  EXPECT_EQ(t.splits[0].second, 2.0);  // edge 0 of the column: values below 2 go left
  EXPECT_EQ(t.nan_left, (std::vector<bool>{false}));  // no missing rows: both gains equal
  EXPECT_EQ(t.gains, (std::vector<double>{1.0 / 3.0 + 1.0 / 2.0}));
  EXPECT_EQ(t.leaf_weights, (std::vector<double>{-0.5, 1.0 / 3.0}));
}

TEST(ObliviousTree, MissingValuesWinOnTheLeftAndRouteThere) {
  const Matrix x = columns({{1, 1, 2, 2, kNaN, kNaN}});
  const ObliviousTree t = grow(x, {-1, -1, 1, 1, -1, -1}, std::vector<double>(6, 1.0), 1.0, 1);
  ASSERT_EQ(t.splits.size(), 1u);
  EXPECT_EQ(t.nan_left, (std::vector<bool>{true}));
  EXPECT_EQ(t.splits[0].second, 2.0);
  const double nan_row[] = {kNaN};
  const double low[] = {1.9};
  const double at[] = {2.0};
  EXPECT_EQ(t.leaf_index(nan_row), 0u);
  EXPECT_EQ(t.leaf_index(low), 0u);
  EXPECT_EQ(t.leaf_index(at), 1u);  // a value equal to the threshold goes right
  EXPECT_EQ(t.leaf_weights, (std::vector<double>{4.0 / 5.0, -2.0 / 3.0}));
}

TEST(ObliviousTree, AChildWithoutRowsKeepsAZeroLeafAndAddsNoTerm) {
  // Level 0 splits on column 0; column 1 is constant in the left partition, so the level-1 split on
  // it leaves that partition's left child empty.
  const Matrix x = columns({{0, 0, 0, 1, 1, 1}, {5, 5, 5, 1, 2, 3}});
  const ObliviousTree t = grow(x, {-10, -10, -10, 10, -1, -1}, std::vector<double>(6, 1.0), 1.0, 2);
  ASSERT_EQ(t.splits.size(), 2u);
  EXPECT_EQ(t.splits[0].first, 0u);
  EXPECT_EQ(t.splits[1].first, 1u);
  EXPECT_EQ(t.splits[1].second, 2.0);
  ASSERT_EQ(t.leaf_weights.size(), 4u);
  EXPECT_EQ(t.leaf_weights[0], 0.0);
  EXPECT_FALSE(std::signbit(t.leaf_weights[0]));
  EXPECT_EQ(t.leaf_weights[1], 30.0 / 4.0);
  EXPECT_EQ(t.leaf_weights[2], -10.0 / 2.0);
  EXPECT_EQ(t.leaf_weights[3], 2.0 / 3.0);
  // The level's gain is the right partition's term alone.
  EXPECT_EQ(t.gains[1], 4.0 / 3.0 + 100.0 / 2.0 - 64.0 / 4.0);
}

TEST(ObliviousTree, LambdaZeroCountsOnlyPartitionsWithPositiveHessianOnBothSides) {
  const Matrix x = columns({{1, 2}});
  const ObliviousTree t = grow(x, {-1, 1}, {1, 1}, 0.0, 1);
  EXPECT_EQ(t.gains, (std::vector<double>{2.0}));
  EXPECT_EQ(t.leaf_weights, (std::vector<double>{1.0, -1.0}));
  // A side with zero hessian adds nothing, so nothing reaches a gain above 0.
  const ObliviousTree flat = grow(x, {-1, 1}, {0, 1}, 0.0, 1);
  EXPECT_TRUE(flat.splits.empty());
}

TEST(ObliviousTree, AFeatureWithOneEdgeIsNeverChosen) {
  const Matrix x = columns({{7, 7, 7, 7}, {1, 2, 3, 4}});
  const ObliviousTree t = grow(x, {-1, -1, 1, 1}, {1, 1, 1, 1}, 1.0, 3);
  ASSERT_FALSE(t.splits.empty());
  for (const auto& s : t.splits) EXPECT_EQ(s.first, 1u);
}

// Nine features make one feature group; thirty make several, whose deeper levels are also cut into
// slices of partitions.
TEST(ObliviousTree, OneThreadAndManyGiveTheSameTreeAndTrainingLeaves) {
  for (const auto& [n, p] : {std::pair<std::size_t, std::size_t>{6000, 9}, {20000, 30}}) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> normal;
    Matrix x(n, p);
    std::vector<double> g(n), h(n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c < p; ++c) x(r, c) = (r * 7 + c) % 23 == 0 ? kNaN : normal(gen);
      g[r] = x(r, 0) > 0.3 ? 1.0 + normal(gen) : normal(gen) - x(r, 3) + 0.2 * x(r, p - 1);
      if (std::isnan(g[r])) g[r] = 0.5;
      h[r] = 0.25 + 0.1 * std::abs(normal(gen));
    }
    const HistBins bins = HistBins::build_typed(x, 64, {});
    ObliviousGrower many(bins, p);
    const ObliviousTree a = many.grow(g, h, 1.0, all_rows(n), 6);
    ObliviousTree b;
    tbb::task_arena(1).execute([&] { b = build_oblivious_tree(bins, g, h, 1.0, all_rows(n), 6, p); });
    EXPECT_EQ(a, b) << p;
    EXPECT_EQ(a.splits.size(), 6u);
    for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(a.leaf_index(x.data() + r * p), many.row_leaves()[r]) << r;
  }
}

// Rows given out of order are summed in the order given: the same tree as the reordered matrix
// grown in row order (binning ignores row order), on one thread and on many.
TEST(ObliviousTree, RowsGivenOutOfOrderAreSummedInTheOrderGiven) {
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  const std::size_t n = 20000;  // several row blocks
  const std::size_t p = 9;
  Matrix x(n, p);
  std::vector<double> g(n), h(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < p; ++c) x(r, c) = (r * 5 + c) % 17 == 0 ? kNaN : normal(gen);
    g[r] = (x(r, 1) > 0.0 ? 2.0 : -1.0) + normal(gen);
    h[r] = 0.5 + 0.2 * std::abs(normal(gen));
  }
  std::vector<std::size_t> order = all_rows(n);
  std::shuffle(order.begin(), order.end(), gen);
  Matrix xo(n, p);
  std::vector<double> go(n), ho(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t c = 0; c < p; ++c) xo(j, c) = x(order[j], c);
    go[j] = g[order[j]];
    ho[j] = h[order[j]];
  }
  const HistBins bins = HistBins::build_typed(x, 64, {});
  const HistBins bins_o = HistBins::build_typed(xo, 64, {});
  ObliviousGrower shuffled(bins, p);
  const ObliviousTree a = shuffled.grow(g, h, 1.0, order, 6);
  const ObliviousTree b = build_oblivious_tree(bins_o, go, ho, 1.0, all_rows(n), 6, p);
  ObliviousTree c;
  tbb::task_arena(1).execute([&] { c = build_oblivious_tree(bins, g, h, 1.0, order, 6, p); });
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.splits.size(), 6u);
  for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(a.leaf_index(x.data() + r * p), shuffled.row_leaves()[r]) << r;
}

// A large tree that stops before its depth (no split gains after the first) sums each leaf's rows
// in row order, on one thread and on many.
TEST(ObliviousTree, ATreeThatStopsEarlySumsItsLeavesInRowOrder) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal;
  const std::size_t n = 30000;
  const std::size_t p = 4;
  Matrix x(n, p);
  std::vector<double> g(n), h(n);
  for (std::size_t r = 0; r < n; ++r) {
    x(r, 0) = static_cast<double>(r % 3 == 0);
    for (std::size_t c = 1; c < p; ++c) x(r, c) = normal(gen);
    // Every row of a side has the same gradient: after the first split nothing gains.
    g[r] = x(r, 0) > 0.5 ? 0.7 : -0.3;
    h[r] = 1.0;
  }
  const HistBins bins = HistBins::build_typed(x, 64, {});
  ObliviousGrower many(bins, p);
  const ObliviousTree a = many.grow(g, h, 1.0, all_rows(n), 6);
  ObliviousTree b;
  tbb::task_arena(1).execute([&] { b = build_oblivious_tree(bins, g, h, 1.0, all_rows(n), 6, p); });
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.splits.size(), 1u);
  std::array<double, 2> gs = {-0.0, -0.0};
  std::array<double, 2> hs = {-0.0, -0.0};
  for (std::size_t r = 0; r < n; ++r) {
    gs[x(r, 0) > 0.5 ? 1 : 0] += g[r];
    hs[x(r, 0) > 0.5 ? 1 : 0] += h[r];
  }
  EXPECT_EQ(a.leaf_weights, (std::vector<double>{-gs[0] / (hs[0] + 1.0), -gs[1] / (hs[1] + 1.0)}));
  for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(many.row_leaves()[r], x(r, 0) > 0.5 ? 1u : 0u) << r;
}

TEST(ObliviousTree, PartitionHistogramsAddRoundedValuesInRowOrder) {
  const Matrix x = columns({{1, 2, kNaN, 1}});
  const HistBins bins = HistBins::build_typed(x, 64, {});
  const std::vector<double> g = {0.1, 0.2, 0.3, 1e-9};
  const std::vector<double> h = {1, 1, 2, 1};
  const std::vector<std::size_t> rows = {3, 0, 2};
  const auto hists = scan_partition_hists(bins, g, h, rows, 1);
  ASSERT_EQ(hists.size(), 1u);
  EXPECT_EQ(hists[0].grad_sums, (std::vector<float>{static_cast<float>(1e-9) + static_cast<float>(0.1), 0.0f}));
  EXPECT_EQ(hists[0].hess_sums, (std::vector<float>{2.0f, 0.0f}));
  EXPECT_EQ(hists[0].missing_grad, static_cast<float>(0.3));
  EXPECT_EQ(hists[0].missing_hess, 2.0f);
}

}  // namespace
}  // namespace torvo
