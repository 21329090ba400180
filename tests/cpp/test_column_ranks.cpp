#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"
#include "case_text.hpp"
#include "signed_zero_case.hpp"

namespace torvo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ColumnRanks, EqualValuesAndSignedZerosShareARank) {
  const Matrix x(5, 2, {3.0, 1.0, -0.0, 1.0, kInf, 2.0, 0.0, 1.0, -kInf, 0.5});
  const ColumnRanks ranks(MatrixView(x), 2);
  const std::vector<std::uint32_t> first(ranks.column(0), ranks.column(0) + 5);
  const std::vector<std::uint32_t> second(ranks.column(1), ranks.column(1) + 5);
  EXPECT_EQ(first, (std::vector<std::uint32_t>{2, 1, 3, 1, 0}));
  EXPECT_EQ(second, (std::vector<std::uint32_t>{1, 1, 2, 1, 0}));
}

// A column keeps its distinct values only where two of them are too close to separate; elsewhere
// the ranks stand for the values. Signed zeros and infinities alone keep nothing.
TEST(ColumnRanks, KeepsDistinctValuesOnlyForColumnsWithInseparableNeighbours) {
  const Matrix x(5, 3, {-0.0, 1e-300, 2.0, kInf, -1.0, 1.0, 0.0, 0.0, 1.0, -kInf, 1e-17, 2.0, 0.0, 1.0, 1.0});
  const ColumnRanks ranks(MatrixView(x), 3);
  ASSERT_TRUE(ranks.has_split_keys());
  EXPECT_EQ(ranks.split_values(0), nullptr);
  EXPECT_EQ(ranks.split_values(2), nullptr);
  ASSERT_NE(ranks.split_values(1), nullptr);
  const std::vector<double> kept(ranks.split_values(1), ranks.split_values(1) + 4);
  EXPECT_EQ(kept, (std::vector<double>{-1.0, 0.0, 1e-300, 1e-17}));
  EXPECT_FALSE(ColumnRanks(5, 3).has_split_keys());
}

// Sorting by ranks must leave every tree, importance and random draw of the builder unchanged: all
// four operations, exhaustive and random thresholds, feature subsets, bootstrap lists with ties,
// signed zeros and infinities, zero weights. The ranked builds read the row-major matrix in place,
// as the bagged forests do (exhaustive searches then sweep rank keys and read values only for the
// chosen threshold); the last column holds values too close to separate (distinct values kept).
struct RankCase {
  int op;  // 0 classification, 1 weighted classification, 2 regression, 3 weighted regression
  bool random_thresholds;
  std::optional<std::uint64_t> max_features;
  std::optional<std::uint64_t> depth;
  std::size_t n = 400;  // above 2048 rows the rank sort takes two radix passes
};

void PrintTo(const RankCase& c, std::ostream* out) {
  static constexpr const char* kOps[] = {"classif", "weighted_classif", "regress", "weighted_regress"};
  *out << kOps[c.op] << test::flag_text("random", c.random_thresholds) << ' '
       << test::setting_text("max_features", c.max_features) << ' ' << test::setting_text("depth", c.depth) << ' '
       << test::setting_text("n", c.n);
}

class BuilderWithRanks : public ::testing::TestWithParam<RankCase> {};

TEST_P(BuilderWithRanks, SameTreesImportancesAndDraws) {
  const RankCase c = GetParam();
  const std::size_t n = c.n, p = 6;
  auto data = RandomStream::seeded(static_cast<std::uint64_t>(c.op) * 7 + (c.random_thresholds ? 1 : 0));
  Matrix x(n, p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      double v = j % 2 == 0 ? static_cast<double>(data.index_in(0, 5)) - 2.0 : data.unit_double() * 4.0 - 2.0;
      if (v == 0.0 && data.coin()) v = -0.0;
      // Random thresholds need finite ranges, so infinities only go to the exhaustive cases.
      if (!c.random_thresholds && j == 1 && data.index_in(0, 20) == 0) v = data.coin() ? kInf : -kInf;
      if (j == 5) {
        static constexpr double kClose[] = {-1.0, -0.0, 0.0, 1e-300, 1e-17, 1.0, kInf};
        v = kClose[data.index_in(0, c.random_thresholds ? 6 : 7)];
      }
      x(i, j) = v;
    }
  }
  std::vector<std::uint64_t> labels(n);
  std::vector<double> y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    labels[i] = static_cast<std::uint64_t>(data.index_in(0, 3));
    y[i] = x(i, 0) + data.unit_double();
    w[i] = data.index_in(0, 6) == 0 ? 0.0 : data.unit_double() * 2.0;
  }
  const ColumnMajorCopy columns(x);
  const ColumnRanks ranks(MatrixView(x), p);
  ASSERT_NE(ranks.split_values(5), nullptr);
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    std::vector<std::size_t> rows(n);
    auto boot = RandomStream::seeded(seed + 100);
    for (auto& r : rows) r = static_cast<std::size_t>(boot.index_in(0, n));
    auto build = [&](const ColumnRanks* r, RandomStream& rng, std::vector<double>& importances) {
      const MatrixView view = r ? MatrixView(x) : columns.view();
      TreeBuilder b;
      b.max_depth = c.depth;
      b.max_features = c.max_features;
      b.feature_importances.assign(p, 0.0);
      b.n_features = p;
      b.random_thresholds = c.random_thresholds;
      b.ranks = r;
      Tree t;
      switch (c.op) {
        case 0: t = b.build_classifier(view, labels, rows, 3, 0, rng); break;
        case 1: t = b.build_classifier_weighted(view, labels, w, rows, 3, 0, rng); break;
        case 2: t = b.build_regressor(view, y, rows, 0, rng); break;
        default: t = b.build_regressor_weighted(view, y, w, rows, 0, rng); break;
      }
      importances = b.feature_importances;
      return t;
    };
    auto plain_rng = RandomStream::seeded(seed);
    auto ranked_rng = RandomStream::seeded(seed);
    std::vector<double> plain_imp, ranked_imp;
    const Tree plain = build(nullptr, plain_rng, plain_imp);
    const Tree ranked = build(&ranks, ranked_rng, ranked_imp);
    EXPECT_TRUE(plain == ranked) << "seed " << seed;
    EXPECT_EQ(plain_imp, ranked_imp) << "seed " << seed;
    EXPECT_EQ(plain_rng.next_u64(), ranked_rng.next_u64()) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderWithRanks,
    ::testing::Values(RankCase{0, false, 2, 8}, RankCase{1, false, 3, std::nullopt}, RankCase{2, false, 2, 6},
                      RankCase{3, false, std::nullopt, 7}, RankCase{0, true, 3, 8}, RankCase{1, true, 2, 8},
                      RankCase{2, true, std::nullopt, std::nullopt}, RankCase{3, true, 3, 5},
                      RankCase{1, false, 2, 9, 3000}, RankCase{3, false, std::nullopt, 8, 3000},
                      RankCase{2, true, 3, 10, 3000}));

// The run of signed zeros before +inf ends with the plain sort's zero, at every depth: rank keys
// place the threshold from that row's own value.
TEST(BuilderWithRanks, SignedZeroBeforeInfinityKeepsTheSortedOrdersZero) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    const test::SignedZeroCase c = test::signed_zero_before_infinity(seed);
    const ColumnMajorCopy columns(c.x);
    const ColumnRanks ranks(MatrixView(c.x), 2);
    auto build = [&](MatrixView view, const ColumnRanks* r) {
      TreeBuilder builder;
      builder.feature_importances.assign(2, 0.0);
      builder.n_features = 2;
      builder.ranks = r;
      auto unused = RandomStream::seeded(0);
      return builder.build_regressor(view, c.y, c.rows, 0, unused);
    };
    EXPECT_TRUE(build(columns.view(), nullptr) == build(MatrixView(c.x), &ranks)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace torvo
