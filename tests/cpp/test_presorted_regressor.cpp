/*
 * Checks that PresortedRegressor grows exactly the trees and importance additions that TreeBuilder
 * builds from the same bootstrap row lists. Each test makes one ColumnMajorCopy of the features
 * and one prototype grower over it, then copies the prototype for every tree. One presort
 * therefore serves many row lists, weightings and targets. Trees are compared with == and
 * importances with exact equality, so every sum must round as the builder's does. A last test
 * checks that a regression forest's trees and summed importances equal the builder run on each
 * tree's own bootstrap list.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "learner/tree/presorted_regressor.hpp"
#include "learner/tree/random_forest.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"
#include "case_text.hpp"
#include "signed_zero_case.hpp"

namespace torvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Bootstrap lists (rows repeated, in draw order) must give exactly the builder's trees and
// importance additions: repeated rows tied with other rows of equal value, signed zeros in features
// and targets, infinities of both signs, weights with zeros kept in the list, depth and leaf limits.
// Large cases have nodes the builder reads in row order; `ranked` builders search in parallel and
// sort by ranks made from the root's sorts.
struct BootstrapCase {
  std::size_t n, p;
  bool ties, weighted;
  // No value leaves the depth unlimited. The value goes both to the builder's max_depth and to the
  // grower's settings.
  std::optional<std::uint64_t> depth;
  // Passed in this order to the grower's settings, and as min_samples_split and min_samples_leaf
  // to the builder.
  std::uint64_t min_split, min_leaf;
  // Turns on only the builder's ranking at the root and its parallel search. The grower gets no
  // such flag, so its trees must match either way.
  bool ranked = false;
};

// Lets gtest name a failing case by its settings rather than its raw bytes.
void PrintTo(const BootstrapCase& c, std::ostream* out) {
  *out << test::setting_text("n", c.n) << ' ' << test::setting_text("p", c.p) << test::flag_text("ties", c.ties)
       << test::flag_text("weighted", c.weighted) << ' ' << test::setting_text("depth", c.depth) << ' '
       << test::setting_text("min_split", c.min_split) << ' ' << test::setting_text("min_leaf", c.min_leaf)
       << test::flag_text("ranked", c.ranked);
}

class PresortedBootstrapMatchesBuilder : public ::testing::TestWithParam<BootstrapCase> {};

TEST_P(PresortedBootstrapMatchesBuilder, SameTreesAndImportances) {
  const BootstrapCase c = GetParam();
  // Seeded from the sizes: n = 200 and p = 3 give 3403, so the two 200-by-3 cases start from the
  // same stream but differ in ties.
  auto rng = RandomStream::seeded(c.n * 17 + c.p);
  Matrix x(c.n, c.p);
  for (std::size_t i = 0; i < c.n; ++i) {
    for (std::size_t j = 0; j < c.p; ++j) {
      // With ties, cells take one of -1, 0, 1 or 2; otherwise they spread continuously from -5 to
      // 5.
      double v = c.ties ? static_cast<double>(rng.index_in(0, 4)) - 1.0 : rng.unit_double() * 10.0 - 5.0;
      if (c.ties && v == 0.0 && rng.coin()) v = -0.0;
      // About one cell in sixteen of column 0 becomes an infinity of either sign.
      if (j == 0 && rng.index_in(0, 15) == 0) v = rng.coin() ? kInf : -kInf;
      x(i, j) = v;
    }
  }
  std::vector<double> w(c.n);
  // About one weight in five is exactly zero.
  for (auto& v : w) v = rng.index_in(0, 5) == 0 ? 0.0 : rng.unit_double() * 3.0;
  const ColumnMajorCopy columns(x);
  // Built once, outside the rounds. Each round copies it before growing, so one presort serves
  // four targets and row lists.
  const PresortedRegressor prototype(columns.view(), c.p, {c.depth, c.min_split, c.min_leaf});
  for (int round = 0; round < 4; ++round) {
    std::vector<double> y(c.n);
    for (auto& v : y) {
      v = c.ties ? static_cast<double>(rng.index_in(0, 3)) - 1.0 : rng.unit_double() - 0.5;
      if (v == 0.0 && rng.coin()) v = -0.0;
    }
    // Half the rounds draw from a few rows only, so that most entries repeat.
    const std::size_t pool = round % 2 == 0 ? c.n : std::max<std::size_t>(1, c.n / 8);
    std::vector<std::size_t> rows(c.n);
    // Rows stay in draw order with repeats, and the builder receives the same list.
    for (auto& r : rows) r = static_cast<std::size_t>(rng.index_in(0, pool));

    TreeBuilder builder;
    builder.max_depth = c.depth;
    builder.feature_importances.assign(c.p, 0.0);
    builder.min_samples_split = c.min_split;
    builder.min_samples_leaf = c.min_leaf;
    builder.n_features = c.p;
    builder.rank_at_root = c.ranked;
    builder.parallel_search = c.ranked;
    // A fresh stream at seed 0 each round keeps the expected tree independent of earlier rounds.
    auto unused = RandomStream::seeded(0);
    const Tree expected = c.weighted ? builder.build_regressor_weighted(columns.view(), y, w, rows, 0, unused)
                                     : builder.build_regressor(columns.view(), y, rows, 0, unused);
    PresortedRegressor grower = prototype;
    std::vector<double> importances(c.p, 0.0);
    // An empty span asks for an unweighted grow, matching build_regressor.
    const Tree got = grower.grow(y, c.weighted ? std::span<const double>(w) : std::span<const double>(), rows,
                                 importances);
    // Trees are not printed, so the message gives node counts instead.
    EXPECT_TRUE(got == expected) << "round " << round << ": " << got.size() << " vs " << expected.size() << " nodes";
    // Both importance vectors start at zero, so this compares each tree's additions alone.
    EXPECT_EQ(importances, builder.feature_importances) << "round " << round;
  }
}

// Covers a single row, one feature at depth 0, unlimited depth, larger split and leaf minimums,
// and ranked builders at 500 and 12000 rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresortedBootstrapMatchesBuilder,
    ::testing::Values(BootstrapCase{200, 3, false, false, 4, 2, 1}, BootstrapCase{200, 3, true, false, 6, 2, 1},
                      BootstrapCase{300, 4, true, true, 5, 2, 1}, BootstrapCase{300, 4, false, true, 3, 2, 1},
                      BootstrapCase{257, 2, true, false, std::nullopt, 2, 1},
                      BootstrapCase{257, 5, true, true, std::nullopt, 5, 3},
                      BootstrapCase{150, 3, false, false, 8, 10, 4}, BootstrapCase{1, 2, false, false, 3, 2, 1},
                      BootstrapCase{64, 1, true, true, 0, 2, 1}, BootstrapCase{500, 6, true, false, 10, 2, 1},
                      BootstrapCase{500, 4, true, true, 6, 2, 1, true},
                      BootstrapCase{12000, 3, false, false, 6, 2, 1}, BootstrapCase{12000, 3, true, true, 5, 2, 1},
                      BootstrapCase{12000, 4, false, true, 6, 2, 1, true},
                      BootstrapCase{12000, 3, true, false, 5, 2, 1, true}));

// The run of signed zeros before +inf ends with the builder's zero, at every depth.
TEST(PresortedBootstrap, SignedZeroBeforeInfinityKeepsTheBuildersZero) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    // Twenty generated cases, each grown unweighted, with the grower given no depth limit.
    const test::SignedZeroCase c = test::signed_zero_before_infinity(seed);
    const ColumnMajorCopy columns(c.x);
    TreeBuilder builder;
    builder.feature_importances.assign(2, 0.0);
    builder.n_features = 2;
    auto unused = RandomStream::seeded(0);
    const Tree expected = builder.build_regressor(columns.view(), c.y, c.rows, 0, unused);
    PresortedRegressor grower(columns.view(), 2, {std::nullopt, 2, 1});
    std::vector<double> importances(2, 0.0);
    EXPECT_TRUE(grower.grow(c.y, {}, c.rows, importances) == expected) << "seed " << seed;
  }
}

// Nodes large enough to search their features in parallel give the builder's trees, on any number
// of workers: tied values (the counting pass that restores list order), repeated rows, weights.
TEST(PresortedParallelFeatures, SameTreesAsTheBuilderOnAnyWorkerCount) {
  const std::size_t n = 1500, p = 12;
  auto rng = RandomStream::seeded(5);
  Matrix x(n, p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      // Every third feature is continuous; the rest are integers from -8 to 7, so nodes hold long
      // runs of ties.
      double v = j % 3 == 0 ? rng.unit_double() : static_cast<double>(rng.index_in(0, 16)) - 8.0;
      if (v == 0.0 && rng.coin()) v = -0.0;
      x(i, j) = v;
    }
  std::vector<double> y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = x(i, 1) * 0.5 + x(i, 3) + rng.unit_double();
    // Every ninth row has zero weight.
    w[i] = i % 9 == 0 ? 0.0 : 0.5 + rng.unit_double();
  }
  const ColumnMajorCopy columns(x);
  // Copied for each grow below, for both weightings and both worker counts.
  const PresortedRegressor prototype(columns.view(), p, {5, 2, 1, true});
  for (bool weighted : {false, true}) {
    std::vector<std::size_t> rows(n);
    // A fresh bootstrap list for each weighting, drawn from the stream that made the data.
    for (auto& r : rows) r = static_cast<std::size_t>(rng.index_in(0, n));
    TreeBuilder builder;
    builder.max_depth = 5;
    builder.feature_importances.assign(p, 0.0);
    builder.n_features = p;
    auto unused = RandomStream::seeded(0);
    const Tree expected = weighted ? builder.build_regressor_weighted(columns.view(), y, w, rows, 0, unused)
                                   : builder.build_regressor(columns.view(), y, rows, 0, unused);
    // 1 caps TBB at one worker, and 0 leaves the scheduler at its default, so serial and parallel
    // feature searches must give the same tree.
    for (int workers : {1, 0}) {
      std::optional<tbb::global_control> limit;
      // The cap lives in the optional and is released at the end of each pass.
      if (workers == 1) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
      PresortedRegressor grower = prototype;
      std::vector<double> importances(p, 0.0);
      const Tree got =
          grower.grow(y, weighted ? std::span<const double>(w) : std::span<const double>(), rows, importances);
      EXPECT_TRUE(got == expected) << (weighted ? "weighted, " : "") << "workers " << workers;
      EXPECT_EQ(importances, builder.feature_importances);
    }
  }
}

// A regression forest that searches every feature grows each tree exactly as the builder does on
// the tree's bootstrap list (draws seed + i), with and without weights.
TEST(RandomForestRegression, TreesEqualBuilderOnBootstrapLists) {
  const std::size_t n = 300, p = 4;
  auto rng = RandomStream::seeded(3);
  Matrix x(n, p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < p; ++j) x(i, j) = j == 1 ? static_cast<double>(rng.index_in(0, 5)) : rng.unit_double();
  std::vector<double> y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = x(i, 0) * 3.0 + x(i, 1) + rng.unit_double();
    w[i] = i % 7 == 0 ? 0.0 : 0.5 + rng.unit_double();
  }
  for (bool weighted : {false, true}) {
    // Rebuilt on each pass so the unweighted forest never sees the weights.
    auto task = RegressionTask::create("t", x, y).value();
    if (weighted) task = with_weights(std::move(task), w);
    RandomForest forest;
    forest.max_depth = 6;
    forest.max_features = MaxFeatures::default_rule();
    forest.n_estimators = 5;
    forest.min_samples_split = 2;
    forest.min_samples_leaf = 1;
    forest.seed = 11;
    const auto model = forest.train_regress(task).value();
    // Throws std::bad_cast if the trained model is not a ForestFields.
    const auto& fields = dynamic_cast<const ForestFields&>(*model);
    const ColumnMajorCopy columns(x);
    std::vector<double> importances(p, 0.0);
    for (std::size_t t = 0; t < 5; ++t) {
      // Tree t's bootstrap comes from seed 11 + t. The same stream, already past those draws, then
      // goes to the builder.
      auto stream = RandomStream::seeded(11 + t);
      std::vector<std::size_t> rows(n);
      for (auto& r : rows) r = static_cast<std::size_t>(stream.index_in(0, n));
      // Weighted trees are built from the list after retain_positive_weight, not from the raw
      // draws.
      if (weighted) rows = retain_positive_weight(std::move(rows), w, n);
      TreeBuilder builder;
      builder.max_depth = 6;
      builder.feature_importances.assign(p, 0.0);
      builder.n_features = p;
      const Tree expected = weighted ? builder.build_regressor_weighted(columns.view(), y, w, rows, 0, stream)
                                     : builder.build_regressor(columns.view(), y, rows, 0, stream);
      EXPECT_TRUE(fields.trees[t] == expected) << "tree " << t << (weighted ? " weighted" : "");
      for (std::size_t j = 0; j < p; ++j) importances[j] += builder.feature_importances[j];
    }
    // The forest's importances must equal the per-tree builder importances added in tree order,
    // exactly.
    EXPECT_EQ(fields.feature_importances, importances);
  }
}

}  // namespace
}  // namespace torvo
