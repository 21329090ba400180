// XGBoost classification: base scores and priors, hand-checked first rounds, early stopping by
// whole rounds, and the classification refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "learner/hist/xgboost.hpp"

namespace torvo {
namespace {

ClassificationTask classif(Matrix x, std::vector<std::uint64_t> y) {
  return ClassificationTask::create("t", std::move(x), std::move(y)).value();
}

Matrix column(MatrixValues values) {
  const std::size_t n = values.size();
  return Matrix(n, 1, std::move(values));
}

const TrainedXGBoost& as_xgb(const TrainedModelPtr& model) { return dynamic_cast<const TrainedXGBoost&>(*model); }

TEST(XGBoostClassification, SoftmaxEarlyStoppingKeepsWholeRounds) {
  // Three groups of ten; the eval set relabels three rows per group, so its loss bottoms out after
  // the fourth round at learning rate 0.15: 4 rounds of 3 trees are kept.
  MatrixValues xs;
  std::vector<std::uint64_t> y, ye;
  for (std::uint64_t c = 0; c < 3; ++c)
    for (int i = 0; i < 10; ++i) {
      xs.push_back(static_cast<double>(c));
      y.push_back(c);
      ye.push_back(i < 3 ? (c + 1) % 3 : c);
    }
  XGBoost xgb;
  xgb.n_estimators = 10;
  xgb.learning_rate = 0.15;
  xgb.max_depth = 2;
  xgb.early_stopping_rounds = 2;
  xgb.with_eval_set_classif(column(xs), ye);
  auto model = xgb.train_classif(classif(column(xs), y));
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(as_xgb(*model).trees.size(), 12u);
  EXPECT_TRUE(as_xgb(*model).mode == XGBMode::multi_classif(3));
}

TEST(XGBoostClassification, BaseScoresAndPriors) {
  XGBoost none;
  none.n_estimators = 0;
  auto binary = none.train_classif(classif(column({1, 2, 3, 4}), {0, 1, 1, 1}));
  EXPECT_EQ(as_xgb(*binary).initial, std::vector<double>{std::log(0.75 / 0.25)});
  EXPECT_TRUE(as_xgb(*binary).mode == XGBMode::binary_classif());
  // Labels {1, 2}: K = 3 with an empty class 0.
  auto multi = none.train_classif(classif(column({1, 2, 3, 4}), {1, 2, 2, 2}));
  EXPECT_EQ(as_xgb(*multi).initial, (std::vector<double>{std::log(1e-15), std::log(0.25), std::log(0.75)}));
  // Weights: W_k / max(sum w, 1e-15).
  auto weighted = none.train_classif(with_weights(classif(column({1, 2, 3}), {0, 1, 2}), {1.0, 1.0, 2.0}));
  EXPECT_EQ(as_xgb(*weighted).initial, (std::vector<double>{std::log(0.25), std::log(0.25), std::log(0.5)}));
  // No weight on the positive rows: base -inf, class 0 with probabilities [1, 0].
  auto minus_inf = none.train_classif(with_weights(classif(column({1, 2}), {0, 1}), {1.0, 0.0}));
  EXPECT_EQ(as_xgb(*minus_inf).initial[0], -std::numeric_limits<double>::infinity());
  auto pred = std::get<ClassificationPrediction>(minus_inf.value()->predict(column({1.5})).value());
  EXPECT_EQ(pred.predicted[0], 0u);
  EXPECT_EQ((*pred.probabilities)(0, 0), 1.0);
  EXPECT_EQ((*pred.probabilities)(0, 1), 0.0);
}

TEST(XGBoostClassification, MinChildWeightIsMeasuredOnHessians) {
  // p = 0.5 gives hessians 0.25: four rows cannot make two children of weight 1, eight can.
  XGBoost xgb;
  xgb.n_estimators = 1;
  auto four = xgb.train_classif(classif(column({1, 2, 3, 4}), {0, 0, 1, 1}));
  EXPECT_EQ(as_xgb(*four).trees[0].nodes.size(), 1u);
  auto eight = xgb.train_classif(classif(column({1, 2, 3, 4, 5, 6, 7, 8}), {0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(as_xgb(*eight).trees[0].nodes.size(), 3u);
}

TEST(XGBoostClassification, Refusals) {
  const auto task = classif(column({1, 2, 3}), {0, 1, 2});
  XGBoost kind;
  kind.with_eval_set_regress(column({1}), {0.5});
  EXPECT_EQ(kind.train_classif(task).error().display(),
            "invalid parameter: eval_set's y_val holds floats (a regression target) but y holds integers (class "
            "labels): pass y_val as integers too, e.g. y_val.astype(np.int64)");
  XGBoost label;
  label.with_eval_set_classif(column({1, 2, 3}), {0, 2, 3});
  EXPECT_EQ(label.train_classif(task).error().display(),
            "invalid parameter: eval_set label 3 at index 2 is not below the class count 3");
  // A binary task has the classes 0 and 1 only.
  XGBoost binary;
  binary.early_stopping_rounds = 1;
  binary.with_eval_set_classif(column({1, 2}), {0, 2});
  EXPECT_EQ(binary.train_classif(classif(column({1, 2, 3}), {0, 1, 1})).error().display(),
            "invalid parameter: eval_set label 2 at index 1 is not below the class count 2");
  XGBoost empty;
  empty.early_stopping_rounds = 1;
  empty.with_eval_set_classif(Matrix(0, 1), {});
  EXPECT_EQ(empty.train_classif(task).error().display(),
            "invalid parameter: eval_set has no rows; early stopping needs at least one");
}

TEST(XGBoostClassification, NothingIsSizedByTheRoundCount) {
  // One class: every gradient is 0, the loss never improves after the first round.
  XGBoost xgb;
  xgb.n_estimators = 1'000'000'000'000'000ULL;
  xgb.early_stopping_rounds = 3;
  auto model = xgb.train_classif(classif(column({1, 2, 3}), {0, 0, 0}));
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(as_xgb(*model).trees.size(), 1u);
}

}  // namespace
}  // namespace torvo
