// Batch prediction against the plain per-row chain of additions, bit for bit, for every mode,
// shallow trees (mask tables) and deep ones (walked), few rows and many, NaN values, and models
// read back from their files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/tree/gradient_boosting.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

// Every generated matrix has six columns, so probes match the trained width.
constexpr std::size_t kCols = 6;

// Values are drawn in the range -3 to 3; every seventh row gets one NaN at column i mod 6, so
// probes contain NaN the training data lacks.
Matrix random_matrix(std::size_t n, std::uint64_t seed, bool with_nan) {
  auto stream = RandomStream::seeded(seed);
  MatrixValues v(n * kCols);
  for (double& e : v) e = stream.double_in(-3.0, 3.0);
  if (with_nan) {
    for (std::size_t i = 0; i < n; i += 7) v[i * kCols + i % kCols] = std::numeric_limits<double>::quiet_NaN();
  }
  return Matrix(n, kCols, std::move(v));
}

// Subsample 0.8 and leaf minimum 3 make trees uneven; depth varies per case, including no limit.
GradientBoosting settings(std::optional<std::uint64_t> depth) {
  GradientBoosting gb;
  gb.max_depth = depth;
  gb.n_estimators = 12;
  gb.learning_rate = 0.3;
  gb.min_samples_split = 2;
  gb.min_samples_leaf = 3;
  gb.subsample = 0.8;
  gb.seed = 11;
  return gb;
}

TrainedModelPtr train(const std::string& mode, std::optional<std::uint64_t> depth) {
  const Matrix x = random_matrix(300, 5, false);
  if (mode == "regression") {
    std::vector<double> y(x.rows());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = x(i, 0) * x(i, 1) + std::sin(x(i, 2));
    return std::move(settings(depth).train_regress(RegressionTask::create("t", x, y).value())).value();
  }
  const std::uint64_t classes = mode == "binary" ? 2 : 5;
  std::vector<std::uint64_t> y(x.rows());
  for (std::size_t i = 0; i < y.size(); ++i) {
    // Labels come from the truncated magnitude of x0 + x3 x4 taken modulo the class count, mixing
    // three features.
    y[i] = static_cast<std::uint64_t>(std::fabs(x(i, 0) + x(i, 3) * x(i, 4)) * 2.0) % classes;
  }
  return std::move(settings(depth).train_classif(ClassificationTask::create("t", x, y).value())).value();
}

// Per row: the initial scores, then s_k = s_k + lr * leaf of every tree in list order.
std::vector<std::vector<double>> reference_scores(const TrainedGradientBoosting& gb, const Matrix& x) {
  const std::size_t k_count = gb.initial.size();
  std::vector<std::vector<double>> out(x.rows(), gb.initial);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    // The tree count is cut to whole rounds; t mod k_count picks the class score each tree feeds.
    for (std::size_t t = 0; t < gb.trees.size() / k_count * k_count; ++t) {
      double& s = out[i][t % k_count];
      s = s + gb.learning_rate * gb.trees[t].route(x.row(i)).value;
    }
  }
  return out;
}

void expect_reference(const TrainedGradientBoosting& gb, const Prediction& p, const Matrix& x) {
  const auto ref = reference_scores(gb, x);
  if (const auto* values = std::get_if<RegressionPrediction>(&p)) {
    for (std::size_t i = 0; i < x.rows(); ++i) ASSERT_EQ(values->predicted[i], ref[i][0]) << "row " << i;
    return;
  }
  const auto& c = std::get<ClassificationPrediction>(p);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    std::vector<double> proba;
    // Binary mode uses the sigmoid of its single score; a one-score multiclass model still goes
    // through softmax.
    if (ref[i].size() == 1 && gb.mode == GBMode::binary_classif()) {
      const double p1 = 1.0 / (std::exp(-ref[i][0]) + 1.0);
      proba = {1.0 - p1, p1};
    } else {
      proba = softmax(ref[i]);
    }
    for (std::size_t k = 0; k < proba.size(); ++k) ASSERT_EQ((*c.probabilities)(i, k), proba[k]) << "row " << i;
  }
}

class BatchPrediction
    : public ::testing::TestWithParam<std::tuple<std::string, std::optional<std::uint64_t>, std::size_t>> {};

TEST_P(BatchPrediction, EqualsPerRowChainAndSurvivesTheFile) {
  const auto& [mode, depth, rows] = GetParam();
  const auto model = train(mode, depth);
  const auto& gb = dynamic_cast<const TrainedGradientBoosting&>(*model);
  const Matrix probe = random_matrix(rows, 99, true);
  auto p = gb.predict(probe);
  ASSERT_TRUE(p.ok());
  expect_reference(gb, *p, probe);

  // Writes the model to text and parses it back.
  auto loaded = parse_model_file(model_file_text(*gb.to_serializable()).value());
  ASSERT_TRUE(loaded.ok());
  const auto& back = dynamic_cast<const TrainedGradientBoosting&>(**loaded);
  auto q = back.predict(probe);
  ASSERT_TRUE(q.ok());
  // The loaded model is checked against the original's reference, so every tree and score must
  // survive the text exactly.
  expect_reference(gb, *q, probe);
}

// Three modes by three depths by three probe sizes gives 27 cases.
INSTANTIATE_TEST_SUITE_P(
    ModesDepthsSizes, BatchPrediction,
    ::testing::Combine(::testing::Values("regression", "binary", "multiclass5"),
                       ::testing::Values(std::optional<std::uint64_t>(3), std::optional<std::uint64_t>(2),
                                         std::optional<std::uint64_t>()),
                       ::testing::Values(std::size_t{1}, std::size_t{40}, std::size_t{1500})));

}  // namespace
}  // namespace torvo
