// QuantileGB and AdaBoost cores: the boosting rounds against a literal loop over the CART builder,
// the stump search's parallel reduction against one serial sweep, and the model-file size refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "learner/adaboost/adaboost.hpp"
#include "learner/quantile/quantile_gb.hpp"
#include "learner/tree/tree_builder.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

// Values spread over [-2, 2) and are rounded to multiples of round_to. With 0.05 there are at most
// 81 distinct values, so ties are common; with 1e-9 they are rare.
Matrix random_matrix(std::size_t n, std::size_t p, std::uint64_t seed, double round_to) {
  RandomStream rng = RandomStream::seeded(seed);
  MatrixValues v(n * p);
  for (double& value : v) value = std::round((rng.unit_double() * 4.0 - 2.0) / round_to) * round_to;
  return Matrix(n, p, std::move(v));
}

TEST(QuantileGB, TreesAreTheCartBuildersOnPinballResiduals) {
  const std::size_t n = 300, p = 4;
  Matrix x = random_matrix(n, p, 3, 0.05);  // repeated values: ties in every sort
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = x(i, 0) * 2.0 + std::sin(x(i, 1) * 3.0) + x(i, 2) * x(i, 3);
  QuantileGB learner;
  learner.max_depth = 4;
  learner.quantile = 0.8;
  learner.n_estimators = 6;
  learner.learning_rate = 0.3;
  auto task = RegressionTask::create("t", x, y).value();
  auto trained = learner.train_regress(task);
  ASSERT_TRUE(trained.ok());
  const auto& model = dynamic_cast<const TrainedQuantileGB&>(*trained.value());

  // The starting prediction is the 0.8 empirical quantile of the targets, compared exactly.
  const double initial = empirical_quantile(y, 0.8);
  EXPECT_EQ(model.initial, initial);
  std::vector<double> f(n, initial), residual(n);
  std::vector<std::size_t> rows(n);
  // Every row once, in order; no subsampling is involved.
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  // One stream at seed 42 serves all rounds, so round r's tree sees the stream after the earlier
  // rounds' draws.
  RandomStream rng = RandomStream::seeded(42);
  ASSERT_EQ(model.trees.size(), 6u);
  for (std::size_t round = 0; round < 6; ++round) {
    // 0.8 - 1.0 is not the same double as -0.2, so the expression is kept. A row where f equals y
    // gets the negative value.
    for (std::size_t i = 0; i < n; ++i) residual[i] = f[i] < y[i] ? 0.8 : 0.8 - 1.0;
    TreeBuilder builder;
    builder.max_depth = 4;
    builder.feature_importances.assign(p, 0.0);
    builder.n_features = p;
    Tree tree = builder.build_regressor(x, residual, rows, 0, rng);
    EXPECT_TRUE(tree == model.trees[round]) << "round " << round;
    // The product is rounded before the sum, and predictions are compared exactly below, so this
    // order matters.
    for (std::size_t i = 0; i < n; ++i) f[i] = tree.route(x.row(i)).value * 0.3 + f[i];
  }
  const auto predicted = std::get<RegressionPrediction>(model.predict(x).value()).predicted;
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(predicted[i], f[i]) << i;
}

// The literal search: every feature sorted, every class scanned at every position.
StumpSearch serial_search(const Matrix& x, const std::vector<std::uint64_t>& y, std::size_t k_count,
                          const std::vector<double>& w) {
  std::vector<double> total_k(k_count, 0.0);
  // Labels index total_k directly, so each label must be below k_count.
  for (std::size_t i = 0; i < y.size(); ++i) total_k[y[i]] += w[i];
  double total = 0.0;
  for (double v : total_k) total += v;
  StumpSearch best;
  best.error = std::numeric_limits<double>::infinity();
  for (std::size_t f = 0; f < x.cols(); ++f) {
    std::vector<std::size_t> order(x.rows());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A stable sort keeps equal values in row order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x(a, f) < x(b, f); });
    std::vector<double> left(k_count, 0.0);
    double ell = 0.0;
    // The condition q + 1 < size keeps both sides of every split non-empty.
    for (std::size_t q = 0; q + 1 < order.size(); ++q) {
      const std::size_t i = order[q], j = order[q + 1];
      left[y[i]] += w[i];
      ell += w[i];
      // Neighbours closer than the threshold, or with a NaN gap, give no split point, but their
      // weight still joins the left side.
      if (!(std::fabs(x(j, f) - x(i, f)) >= 2.220446049250313e-16)) continue;
      std::size_t a = 0, b = 0;
      double va = -std::numeric_limits<double>::infinity(), vb = va;
      for (std::size_t k = 0; k < k_count; ++k) {
        // Using >= lets the later class win a tie, so each side chooses the highest-index class
        // among those with the most weight.
        if (left[k] >= va) va = left[k], a = k;
        if (total_k[k] - left[k] >= vb) vb = total_k[k] - left[k], b = k;
      }
      // Misclassified weight on the right plus on the left. With total 1, ell 0.4, left[a] 0.3 and
      // total_k[b] - left[b] 0.5, the error is 0.1 + 0.1 = 0.2. The bracketing fixes the rounding.
      const double e = ((total - ell) - (total_k[b] - left[b])) + (ell - left[a]);
      // Strict < keeps the first of equal errors: lowest feature, then earliest position.
      if (e < best.error) {
        best.error = e;
        // The threshold is the midpoint of the two neighbouring values.
        best.stump = {f, (x(j, f) + x(i, f)) * 0.5, a, b};
      }
    }
  }
  return best;
}

TEST(AdaBoost, StumpSearchEqualsTheSerialSweep) {
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    // The class count cycles through 2 to 5.
    const std::size_t n = 400, p = 5, k = 2 + seed % 4;
    // Odd seeds round to 0.1, giving many ties; even seeds keep values nearly distinct.
    Matrix x = random_matrix(n, p, seed, seed % 2 ? 0.1 : 1e-9);
    RandomStream rng = RandomStream::seeded(seed + 100);
    std::vector<std::uint64_t> y(n);
    std::vector<double> w(n);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      y[i] = rng.index_in(0, k);
      w[i] = rng.unit_double() < 0.2 ? 0.0 : rng.unit_double();  // zero weights too
      sum += w[i];
    }
    // Weights are normalised to sum to 1.
    for (double& v : w) v /= sum;
    const StumpSearch fast = train_stump(x, y, k, w);
    const StumpSearch slow = serial_search(x, y, k, w);
    // Exact equality: the parallel reduction must find the same stump with the same rounded error.
    EXPECT_EQ(fast.error, slow.error) << seed;
    EXPECT_EQ(fast.stump, slow.stump) << seed;
  }
}

TEST(BoostingRecords, SaveRefusesAFileTooLargeToLoad) {
  TrainedQuantileGB quantile;
  quantile.n_features = 1;
  for (int t = 0; t < 50; ++t) {
    Tree tree;
    tree.add_value_leaf(0.5);
    quantile.trees.push_back(tree);
  }
  TrainedAdaBoost ada;
  ada.n_classes = 2;
  ada.feature_names = {"a"};
  // Fifty stumps and fifty one-leaf trees are enough to exceed the 1000 limit.
  ada.stumps.assign(50, TrainedStump{0, 0.5, 0, 1});
  ada.alphas.assign(50, 1.0);
  for (const SerializableModel* model : {static_cast<const SerializableModel*>(&quantile),
                                         static_cast<const SerializableModel*>(&ada)}) {
    // The second argument caps the file size. The refusal must be of the Json kind and suggest
    // fewer estimators.
    auto refused = model_file_text(*model, 1000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
    EXPECT_NE(refused.error().text().find("train with smaller n_estimators"), std::string::npos)
        << refused.error().text();
    // Without a cap, the same models save.
    EXPECT_TRUE(model_file_text(*model).ok());
  }
}

}  // namespace
}  // namespace torvo
