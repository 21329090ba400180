// predict_labels of the CART models: the labels or values of predict, without the probability
// matrix, across the row blocks of the parallel prediction.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "learner/tree/decision_tree.hpp"
#include "learner/tree/extra_trees.hpp"
#include "learner/tree/random_forest.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

namespace {

Matrix random_matrix(std::size_t n, std::size_t p, std::uint64_t seed) {
  RandomStream rng = RandomStream::seeded(seed);
  Matrix x(n, p);
  // Every entry is drawn uniformly in [-2, 2] from a seeded stream, so each call with the same
  // seed gives the same matrix.
  for (double& v : x.values_mut()) v = rng.double_in(-2.0, 2.0);
  return x;
}

// Three classes from two noisy columns: small forests leave many rows with tied class shares.
ClassificationTask classif_task() {
  Matrix x = random_matrix(600, 5, 21);
  RandomStream rng = RandomStream::seeded(22);
  std::vector<std::uint64_t> y(x.rows());
  for (std::size_t r = 0; r < x.rows(); ++r) {
    const double s = x(r, 0) - 0.5 * x(r, 1) + rng.double_in(-1.0, 1.0);
    // s below -0.7 is class 0, below 0.7 class 1, otherwise class 2; the noise mixes classes near
    // both cuts.
    y[r] = s < -0.7 ? 0 : (s < 0.7 ? 1 : 2);
  }
  // value() assumes the task is accepted; the tests have no path for a refused task.
  return ClassificationTask::create("t", std::move(x), std::move(y)).value();
}

RegressionTask regress_task() {
  Matrix x = random_matrix(600, 5, 23);
  std::vector<double> y(x.rows());
  // A noise-free target with an interaction term, so trees of depth 5 to 8 still leave distinct
  // predicted values.
  for (std::size_t r = 0; r < x.rows(); ++r) y[r] = x(r, 0) * x(r, 1) - x(r, 3);
  return RegressionTask::create("t", std::move(x), std::move(y)).value();
}

template <class L>
std::unique_ptr<Learner> forest(std::uint64_t trees) {
  auto f = std::make_unique<L>();
  f->n_estimators = trees;
  f->max_depth = 5;
  // A fixed seed makes each forest train the same way every run.
  f->seed = 7;
  return f;
}

std::unique_ptr<Learner> decision_tree() {
  auto t = std::make_unique<DecisionTree>();
  t->max_depth = 8;
  return t;
}

struct Case {
  std::string name;
  std::unique_ptr<Learner> learner;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"decision tree", decision_tree()});
  out.push_back({"random forest of 2", forest<RandomForest>(2)});
  out.push_back({"random forest of 9", forest<RandomForest>(9)});
  out.push_back({"extra trees of 4", forest<ExtraTrees>(4)});
  return out;
}

// Rows that are not a whole number of blocks (1,024 rows for one tree, 128 for forests), one NaN.
Matrix query() {
  // 2,345 rows are 2 * 1,024 + 297 for one tree and 18 * 128 + 41 for forests, so the last block
  // is partial in both.
  Matrix x = random_matrix(2'345, 5, 24);
  // The NaN at row 1,500 lies in the third 1,024-row block and checks that both prediction paths
  // treat it the same way.
  x(1'500, 2) = std::nan("");
  return x;
}

}  // namespace

TEST(LabelPrediction, ClassificationLabelsEqualPredictWithoutProbabilities) {
  const auto task = classif_task();
  const Matrix x = query();
  for (const Case& c : cases()) {
    const TrainedModelPtr model = c.learner->train_classif(task).value();
    // std::get throws if the prediction holds the other alternative, so a regression result here
    // would fail the test.
    const auto full = std::get<ClassificationPrediction>(model->predict(x).value());
    const auto labels = std::get<ClassificationPrediction>(model->predict_labels(x).value());
    EXPECT_EQ(labels.predicted, full.predicted) << c.name;
    EXPECT_FALSE(labels.probabilities.has_value()) << c.name;
    // The full prediction must carry one probability row per query row, while predict_labels
    // returns none.
    ASSERT_TRUE(full.probabilities.has_value()) << c.name;
    EXPECT_EQ(full.probabilities->rows(), x.rows()) << c.name;
  }
}

TEST(LabelPrediction, RegressionValuesEqualPredict) {
  const auto task = regress_task();
  const Matrix x = query();
  for (const Case& c : cases()) {
    const TrainedModelPtr model = c.learner->train_regress(task).value();
    const auto full = std::get<RegressionPrediction>(model->predict(x).value());
    const auto values = std::get<RegressionPrediction>(model->predict_labels(x).value());
    EXPECT_EQ(values.predicted, full.predicted) << c.name;
  }
}

TEST(LabelPrediction, WrongColumnCountIsRefused) {
  const auto task = classif_task();
  for (const Case& c : cases()) {
    const TrainedModelPtr model = c.learner->train_classif(task).value();
    // The model was trained on 5 columns, so 4 are refused; an empty matrix with the right width
    // yields an empty result, not an error.
    EXPECT_FALSE(model->predict_labels(Matrix(3, 4)).ok()) << c.name;
    EXPECT_TRUE(std::get<ClassificationPrediction>(model->predict_labels(Matrix(0, 5)).value()).predicted.empty())
        << c.name;
  }
}
