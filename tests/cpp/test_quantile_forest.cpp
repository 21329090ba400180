// The quantile forest core: rank selection (signed zeros, NaN targets), the refusal order, and the
// model-file size refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/quantile_forest/quantile_forest.hpp"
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
