// The batch Mondrian tree: edge cases of the growth, the generator continuing across trainings, and
// its record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/mondrian/mondrian.hpp"
#include "serialize/json_reader.hpp"
#include "serialize/model_file.hpp"

using namespace torvo;

namespace {

ClassificationTask classes(const Matrix& x, std::vector<std::uint64_t> y) {
  return ClassificationTask::create("t", x, std::move(y)).value();
}

const TrainedMondrianTree& as_tree(const TrainedModelPtr& m) { return dynamic_cast<const TrainedMondrianTree&>(*m); }

}  // namespace

TEST(MondrianTree, LifetimeZeroGivesOneLeafAndInfiniteLifetimeSeparatesPoints) {
  const Matrix x(4, 2, std::vector<double>{0, 0, 10, 0, 0, 10, 10, 10});
  const auto task = classes(x, {0, 1, 2, 1});
  auto flat = MondrianTree(0.0, 42).train_classif(task);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(as_tree(flat.value()).tree.nodes.size(), 1u);
  const auto shares = std::get<ClassificationPrediction>(flat.value()->predict(x).value());
  EXPECT_EQ(shares.predicted, (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_DOUBLE_EQ((*shares.probabilities)(0, 1), 0.5);
  auto deep = MondrianTree().train_classif(task);
  ASSERT_TRUE(deep.ok());
  const auto own = std::get<ClassificationPrediction>(deep.value()->predict(x).value());
  EXPECT_EQ(own.predicted, (std::vector<std::uint64_t>{0, 1, 2, 1}));
  for (const MondrianNode& n : as_tree(deep.value()).tree.nodes) {
    if (n.is_leaf()) EXPECT_TRUE(std::isinf(n.tau));
    else EXPECT_TRUE(std::isfinite(n.tau));
  }
}

TEST(MondrianTree, EqualRowsGiveALeafAndTheGeneratorGoesOn) {
  const Matrix same(5, 3, 1.5);
  MondrianTree learner(std::numeric_limits<double>::infinity(), 7);
  auto leaf = learner.train_regress(RegressionTask::create("r", same, {1.0, 2.0, 3.0, 4.0, 5.0}).value());
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(as_tree(leaf.value()).tree.nodes.size(), 1u);
  EXPECT_DOUBLE_EQ(std::get<RegressionPrediction>(leaf.value()->predict(same).value()).predicted[0], 3.0);
  Matrix x(40, 2);
  std::vector<double> y(40);
  for (std::size_t i = 0; i < 40; ++i) {
    x(i, 0) = static_cast<double>(i * 7 % 13);
    x(i, 1) = static_cast<double>(i % 5);
    y[i] = static_cast<double>(i);
  }
  const auto task = RegressionTask::create("r", x, y).value();
  MondrianTree a(2.0, 3), b(2.0, 3);
  auto first = a.train_regress(task), again = a.train_regress(task), fresh = b.train_regress(task);
  const std::string t1 = model_file_text(*first.value()->to_serializable(), 100'000'000).value();
  EXPECT_EQ(model_file_text(*fresh.value()->to_serializable(), 100'000'000).value(), t1);
  EXPECT_NE(model_file_text(*again.value()->to_serializable(), 100'000'000).value(), t1);
  // The record reads back to the same predictions.
  auto loaded = parse_model_file(t1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(std::get<RegressionPrediction>(loaded.value()->predict(x).value()).predicted,
            std::get<RegressionPrediction>(first.value()->predict(x).value()).predicted);
}

TEST(MondrianTree, RefusalsAndRecordRules) {
  const Matrix x(3, 1, std::vector<double>{0.0, 1.0, 2.0});
  auto negative = MondrianTree(-1.0, 1).train_classif(classes(x, {0, 1, 0}));
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().display(),
            "invalid parameter: mondrian lifetime must be non-negative (infinity, the default, is valid), got -1");
  const std::string head = R"({"format_version": 1, "torvo_version": "x", "model": {"model_type": "MondrianTree", )";
  auto no_root = parse_model_file(head + R"("n_classes": 2, "n_features": 1, "is_classifier": true}})");
  ASSERT_TRUE(no_root.ok()) << no_root.error().display();
  EXPECT_EQ(no_root.value()->predict(Matrix(1, 2)).error().display().rfind("dimension mismatch", 0), 0u);
  EXPECT_FALSE(no_root.value()->predict(x).ok());
  const std::string leaf = R"({"min_d": [0], "max_d": [1], "tau": 2, "kind": {"Leaf": {"stats": )";
  auto wrong_width = parse_model_file(head + R"("root": )" + leaf +
                                      R"({"Classification": {"counts": [1, 2, 3]}}}}}, "n_classes": 2, )"
                                      R"("n_features": 1, "is_classifier": true}})");
  ASSERT_FALSE(wrong_width.ok());
  EXPECT_NE(wrong_width.error().display().find("invalid MondrianTree record"), std::string::npos);
  auto uneven = parse_model_file(head + R"("root": {"min_d": [0], "max_d": [1, 2], "tau": 2, "kind": {"Leaf": )"
                                 R"({"stats": {"Classification": {"counts": [1, 2]}}}}}, "n_classes": 2, )"
                                 R"("n_features": 1, "is_classifier": true}})");
  ASSERT_FALSE(uneven.ok());
  EXPECT_NE(uneven.error().display().find("must have the same length"), std::string::npos);
  auto missing = parse_model_file(head + R"("n_classes": 2, "n_features": 1}})");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("missing field `is_classifier`"), std::string::npos);
}
