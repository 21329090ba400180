// The quantile forest core: rank selection (signed zeros, NaN targets), the refusal order, and the
// model-file size refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "learner/quantile_forest/quantile_forest.hpp"
#include "platform/nan_last.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TrainedQuantileForest one_leaf_forest(std::vector<double> values) {
  TrainedQuantileForest model;
  QRFTree tree;
  tree.values = std::move(values);
  QRFTree::Node leaf;
  leaf.values_count = tree.values.size();
  tree.nodes.push_back(leaf);
  model.trees.push_back(tree);
  model.n_features = 1;
  model.feature_names = {"a"};
  model.feature_importances = {0.0};
  return model;
}

double quantile_of(const TrainedQuantileForest& model, double q) {
  return model.predict_quantile(Matrix(1, 1, {0.0}), q).value().front();
}

TEST(QuantileForest, RankSelectionIsTheStableSortsElement) {
  // -0.0 and 0.0 tie: a stable sort keeps their pool order.
  auto zeros = one_leaf_forest({0.0, -1.0, -0.0, 2.0});
  EXPECT_FALSE(std::signbit(quantile_of(zeros, 0.5)));  // position 1: the first zero, +0.0
  EXPECT_TRUE(std::signbit(quantile_of(zeros, 0.75)));  // position 2: the second zero, -0.0
  auto flipped = one_leaf_forest({-0.0, -1.0, 0.0, 2.0});
  EXPECT_TRUE(std::signbit(quantile_of(flipped, 0.5)));
  // NaN targets sort after every number.
  auto with_nan = one_leaf_forest({kNaN, 3.0, 1.0, kNaN, 2.0});
  EXPECT_EQ(quantile_of(with_nan, 0.0), 1.0);
  EXPECT_EQ(quantile_of(with_nan, 0.6), 3.0);
  EXPECT_TRUE(std::isnan(quantile_of(with_nan, 1.0)));
}

// Five single-leaf trees of 30 targets each, drawn in no order from `cycle`, and their pool.
TrainedQuantileForest five_leaf_forest(const std::vector<double>& cycle, std::vector<double>& pool) {
  TrainedQuantileForest model = one_leaf_forest({});
  model.trees.clear();
  for (std::size_t t = 0; t < 5; ++t) {
    std::vector<double> values;
    for (std::size_t i = 0; i < 30; ++i) values.push_back(cycle[(i * (t + 3) + t) % cycle.size()]);
    pool.insert(pool.end(), values.begin(), values.end());
    model.trees.push_back(one_leaf_forest(values).trees.front());
  }
  return model;
}

// Every rank of the pool answers the element a stable sort of it puts there, bit for bit.
void expect_every_rank(const TrainedQuantileForest& model, std::vector<double> pool) {
  const std::size_t n = pool.size();
  std::stable_sort(pool.begin(), pool.end(), nan_last_less);
  for (std::size_t r = 0; r <= n; ++r) {
    const double q = static_cast<double>(r) / static_cast<double>(n);
    const double t = std::min(std::ceil(static_cast<double>(n) * q), static_cast<double>(n));
    const double want = pool[t < 1.0 ? 0 : static_cast<std::size_t>(t) - 1];
    EXPECT_EQ(std::bit_cast<std::uint64_t>(quantile_of(model, q)), std::bit_cast<std::uint64_t>(want)) << q;
  }
}

TEST(QuantileForest, EveryRankAcrossManyLeavesIsTheStableSortsElement) {
  // Repeated values, zeros of both signs tied across trees, NaN targets (which a file cannot hold).
  std::vector<double> pool;
  const TrainedQuantileForest with_nan =
      five_leaf_forest({1.5, -0.0, kNaN, -2.0, 0.0, 1.5, 0.0, -0.0, 7.0, -2.0, 0.25}, pool);
  expect_every_rank(with_nan, pool);
  // The same search over leaves sorted when the file is read.
  pool.clear();
  const TrainedQuantileForest model =
      five_leaf_forest({1.5, -0.0, 3.0, -2.0, 0.0, 1.5, 0.0, -0.0, 7.0, -2.0, 0.25}, pool);
  auto text = model_file_text(model);
  ASSERT_TRUE(text.ok()) << text.error().display();
  auto loaded = parse_model_file(text.value());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  expect_every_rank(static_cast<const TrainedQuantileForest&>(*loaded.value()), pool);
}

TEST(QuantileForest, RefusalOrderIsWeightsThenTreesThenNaN) {
  Matrix x(4, 1, {1.0, kNaN, 3.0, 4.0});
  auto task = RegressionTask::create("t", x, {1.0, 2.0, 3.0, 4.0}).value();
  QuantileForest learner;
  learner.n_estimators = 0;
  auto weighted = with_weights(task, {1.0, 1.0, 1.0, 1.0});
  EXPECT_NE(learner.fit(weighted).error().display().find("QuantileForest does not support sample weights"),
            std::string::npos);
  EXPECT_NE(learner.fit(task).error().display().find("n_estimators=0"), std::string::npos);
  learner.n_estimators = 1;
  EXPECT_NE(learner.fit(task).error().display().find("NaN found at row 1, column 0"), std::string::npos);
  EXPECT_NE(learner.train_classif(ClassificationTask::create("c", x, {0, 1, 0, 1}).value())
                .error()
                .display()
                .find("quantile_forest does not support classification"),
            std::string::npos);
}

TEST(QuantileForest, SaveRefusesAFileTooLargeToLoad) {
  auto model = one_leaf_forest(std::vector<double>(200, 1.5));
  auto refused = model_file_text(model, 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
  EXPECT_NE(refused.error().text().find("train with smaller n_estimators"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(model_file_text(model).ok());
}

}  // namespace
}  // namespace torvo
