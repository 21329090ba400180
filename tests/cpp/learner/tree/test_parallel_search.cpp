// A node's features searched in parallel give the serial search's trees and importances: every
// criterion, with tied values and duplicated columns (equal gains, where the earlier feature must
// win), with column ranks given, ranked from the root's sorts or none, and a drawn feature subset.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

struct Fixture {
  static constexpr std::size_t kRows = 3000, kCols = 8;
  Matrix x{kRows, kCols};
  std::vector<std::uint64_t> labels = std::vector<std::uint64_t>(kRows);
  std::vector<double> targets = std::vector<double>(kRows), weights = std::vector<double>(kRows);
  std::vector<std::size_t> rows = std::vector<std::size_t>(kRows);

  // Columns 4..7 repeat columns 0..3; columns 1 and 5 hold few distinct values with signed zeros.
  Fixture() {
    auto rng = RandomStream::seeded(11);
    for (std::size_t i = 0; i < kRows; ++i) {
      for (std::size_t j = 0; j < kCols / 2; ++j) {
        double v = j == 1 ? static_cast<double>(rng.index_in(0, 5)) - 2.0 : rng.double_in(-2.0, 2.0);
        if (v == 0.0 && rng.coin()) v = -0.0;
        x(i, j) = x(i, j + kCols / 2) = v;
      }
      const double s = x(i, 0) + x(i, 1) * x(i, 2) + rng.double_in(-0.5, 0.5);
      labels[i] = s < -0.5 ? 0 : (s < 0.7 ? 1 : 2);
      targets[i] = s + 0.1 * x(i, 3);
      weights[i] = i % 7 == 0 ? 0.0 : 0.5 + rng.unit_double();
    }
    std::iota(rows.begin(), rows.end(), std::size_t{0});
  }
};

struct Grown {
  Tree tree;
  std::vector<double> importances;
};

// Column ranks for the build: none, the given ones, or ranked from the root's sorts.
enum class Ranking { None, Given, AtRoot };

Grown grow(const Fixture& d, int criterion, bool parallel, Ranking ranking, const ColumnRanks& ranks,
           std::optional<std::uint64_t> max_features) {
  TreeBuilder b;
  b.n_features = Fixture::kCols;
  b.feature_importances.assign(Fixture::kCols, 0.0);
  b.max_features = max_features;
  b.ranks = ranking == Ranking::Given ? &ranks : nullptr;
  b.rank_at_root = ranking == Ranking::AtRoot;
  b.parallel_search = parallel;
  auto rng = RandomStream::seeded(3);
  const MatrixView x(d.x);
  Tree t;
  switch (criterion) {
    case 0: t = b.build_classifier(x, d.labels, d.rows, 3, 0, rng); break;
    case 1: t = b.build_classifier_weighted(x, d.labels, d.weights, d.rows, 3, 0, rng); break;
    case 2: t = b.build_regressor(x, d.targets, d.rows, 0, rng); break;
    default: t = b.build_regressor_weighted(x, d.targets, d.weights, d.rows, 0, rng); break;
  }
  return {std::move(t), std::move(b.feature_importances)};
}

TEST(ParallelSplitSearch, SameTreesAsTheSerialSearch) {
  const Fixture d;
  const ColumnRanks ranks(MatrixView(d.x), Fixture::kCols);
  for (int criterion = 0; criterion < 4; ++criterion)
    for (Ranking r : {Ranking::None, Ranking::Given, Ranking::AtRoot})
      for (std::optional<std::uint64_t> mf : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(5)}) {
        const Grown serial = grow(d, criterion, false, r, ranks, mf);
        const Grown parallel = grow(d, criterion, true, r, ranks, mf);
        const std::string where = "criterion " + std::to_string(criterion) + " ranking " +
                                  std::to_string(static_cast<int>(r)) + (mf ? " max_features 5" : "");
        EXPECT_TRUE(parallel.tree == serial.tree) << where;
        EXPECT_EQ(parallel.importances, serial.importances) << where;
        // Duplicated columns tie every gain with their copy: the copy never wins.
        for (std::size_t j = Fixture::kCols / 2; j < Fixture::kCols && !mf; ++j)
          EXPECT_EQ(parallel.importances[j], 0.0) << where << " column " << j;
      }
}

}  // namespace
}  // namespace torvo
