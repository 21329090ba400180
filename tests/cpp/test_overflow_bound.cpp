// Bounds on training sums, formed before training: their own arithmetic at the float limit, and the
// learners only the core reaches (a booster's own sample weights, the single Mondrian tree).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learner/hist/xgboost.hpp"
#include "learner/mondrian/mondrian.hpp"
#include "learner/overflow_bound.hpp"

namespace torvo {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

TEST(OverflowBound, ScaledBoundsCompareWithTheLimitPastTheDoubleRange) {
  // 2^1023 * 1.5 is below the largest double, twice it is not; the product is formed without overflow.
  const ScaledBound half(1.5, 1023, 1, 0);
  EXPECT_FALSE(half.exceeds(kMax, 0, 0));
  EXPECT_TRUE(half.times(2.0).exceeds(kMax, 0, 0));
  EXPECT_TRUE(half.times(half).exceeds(kMax, 0, 0));
  // Scaling the targets down by 2^600 brings their square (degree 2) down by 2^1200.
  EXPECT_FALSE(half.times(half).exceeds(kMax, 600, 0));
  // An odd exponent's root, and a sum of terms 2^2000 apart.
  const ScaledBound square(1.0, 2047, 2, 0);  // 2^2047
  EXPECT_FALSE(square.root().exceeds(std::ldexp(1.5, 1023), 0, 0));  // 2^1023.5 < 1.5 * 2^1023
  EXPECT_TRUE(square.root().exceeds(std::ldexp(1.0, 1023), 0, 0));
  EXPECT_TRUE(ScaledBound(1.0, 3000, 1, 0).plus(ScaledBound(1.0, 1000, 1, 0)).exceeds(kMax, 0, 0));
  EXPECT_TRUE(ScaledBound(std::numeric_limits<double>::infinity(), 0, 0, 0).exceeds(kMax, 1000, 1000));
  EXPECT_FALSE(ScaledBound().exceeds(0.0, 0, 0));
}

TEST(OverflowBound, EqualTargetsFormNoDeviationAndWeightlessRowsNoSum) {
  // Targets equal up to the last bit at 1e300: their deviations are 0, not the rounding of a mean.
  const std::vector<double> equal(50, 1e300);
  const TrainingScale scale(equal, {});
  EXPECT_FALSE(scale.square_deviation().exceeds(1.0, 0, 0));
  EXPECT_FALSE(scale.range_square().exceeds(1.0, 0, 0));
  // A row of weight 0 holding a huge target takes no part in the weighted sums.
  const std::vector<double> y = {1.0, 2.0, 1e300};
  const std::vector<double> w = {1.0, 1.0, 0.0};
  const TrainingScale weighted(y, w);
  EXPECT_FALSE(weighted.square_deviation().exceeds(10.0, 0, 0));
  EXPECT_FALSE(weighted.target_abs_sum().exceeds(10.0, 0, 0));
  EXPECT_TRUE(weighted.largest_target().exceeds(1e299, 0, 0));
  // A row drawn three times counts three times.
  const std::vector<std::size_t> drawn = {0, 1, 1, 1};
  EXPECT_TRUE(TrainingScale(y, w, drawn).target_abs_sum().exceeds(6.9, 0, 0));
  EXPECT_FALSE(TrainingScale(y, w, drawn).target_abs_sum().exceeds(7.0, 0, 0));
}

Matrix rows_matrix(std::size_t n) {
  Matrix x(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = static_cast<double>(i % 7);
    x(i, 1) = static_cast<double>((i * 3) % 5);
  }
  return x;
}

std::vector<double> row_targets(std::size_t n, double scale) {
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = (static_cast<double>(i % 7) - 3.0 + 0.1 * static_cast<double>(i % 5)) * scale;
  return y;
}

TEST(OverflowBound, ABoostersOwnSampleWeightsAreNamedWhenTheirSumsOverflow) {
  XGBoost cfg;
  cfg.n_estimators = 3;
  cfg.with_sample_weights(std::vector<double>(40, 1e200));
  const Result<TrainedModelPtr> fit = cfg.train_regress(*RegressionTask::create("t", rows_matrix(40), row_targets(40, 1.0)));
  ASSERT_FALSE(fit.ok());
  EXPECT_TRUE(fit.error().is_non_finite_fit());
  EXPECT_EQ(fit.error().text(),
            "the model's predictions would not be finite: training overflows on sample weights as large as 1e+200; "
            "rescale sample_weight");
}

TEST(OverflowBound, TheSingleMondrianTreeRefusesLeavesWhoseSquaredDeviationsOverflow) {
  // A short lifetime leaves several rows in a leaf: their squared deviations pass the range at 1e200.
  const MondrianTree tree(0.5, 7);
  const std::vector<double> y = row_targets(40, 1e200);
  const Result<TrainedModelPtr> fit = tree.train_regress(*RegressionTask::create("t", rows_matrix(40), y));
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().text(),
            "the model's predictions would not be finite: training overflows on targets as large as 3.4e+200; "
            "rescale y");
  // The refused fit drew nothing: the next one is the fit of a fresh tree.
  const std::vector<double> y150 = row_targets(40, 1e150);
  const Result<TrainedModelPtr> after = tree.train_regress(*RegressionTask::create("t", rows_matrix(40), y150));
  const Result<TrainedModelPtr> fresh =
      MondrianTree(0.5, 7).train_regress(*RegressionTask::create("t", rows_matrix(40), y150));
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(fresh.ok());
  const Matrix x = rows_matrix(40);
  const auto a = std::get<RegressionPrediction>(*(*after)->predict(x)).predicted;
  const auto b = std::get<RegressionPrediction>(*(*fresh)->predict(x)).predicted;
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace torvo
