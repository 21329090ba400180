/*
 * Checks that StandardScaler fit computes a population mean and standard deviation per column,
 * replaces a zero deviation with 1, and adds values in an order set by the matrix layout. Also
 * covered are NaN and empty shapes, refusal of transform before fit or on a wrong column count,
 * and a refit replacing the earlier statistics. column wraps a value list as an n-by-1 matrix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "preprocess/standard_scaler.hpp"

namespace torvo {
namespace {

// The size is read before values is moved into the Matrix, since a moved-from vector's size cannot
// be relied on.
Matrix column(MatrixValues values) {
  const std::size_t n = values.size();
  return Matrix(n, 1, std::move(values));
}

// All values are equal, so the variance is zero. The deviation becomes 1, and transform yields (2
// - 2) / 1 = 0.
TEST(StandardScaler, ConstantColumnGetsUnitDeviationAndZeros) {
  StandardScaler scaler;
  const Matrix x = column({2.0, 2.0, 2.0});
  ASSERT_TRUE(scaler.fit(x).ok());
  EXPECT_EQ((*scaler.means())[0], 2.0);
  EXPECT_EQ((*scaler.stds())[0], 1.0);
  const auto out = scaler.transform(x);
  ASSERT_TRUE(out.ok());
  for (double v : out->values()) EXPECT_EQ(v, 0.0);
}

// Three 0.1 values average to slightly above 0.1, so the variance is tiny but positive. It is
// kept, not replaced by 1, and each standardized value is exactly -1.
TEST(StandardScaler, TinyPositiveVarianceIsKept) {
  StandardScaler scaler;
  const Matrix x = column({0.1, 0.1, 0.1});
  ASSERT_TRUE(scaler.fit(x).ok());
  EXPECT_EQ((*scaler.means())[0], 0.10000000000000002);
  const double std = (*scaler.stds())[0];
  EXPECT_GT(std, 0.0);
  EXPECT_LT(std, 1e-16);
  const auto out = scaler.transform(x);
  ASSERT_TRUE(out.ok());
  for (double v : out->values()) EXPECT_EQ(v, -1.0);
}

TEST(StandardScaler, PopulationStatisticsPerColumn) {
  StandardScaler scaler;
  // Column 0: 1, 2, 3, 4 (mean 2.5, variance 1.25); column 1: 10, 10, 10, 30 (mean 15, variance 75).
  const Matrix x(4, 2, MatrixValues{1, 10, 2, 10, 3, 10, 4, 30});
  ASSERT_TRUE(scaler.fit(x).ok());
  EXPECT_EQ(*scaler.means(), (std::vector<double>{2.5, 15.0}));
  // Population variance divides by n = 4: the squared deviations of column 0 sum to 5, and 5 / 4 =
  // 1.25.
  EXPECT_EQ((*scaler.stds())[0], std::sqrt(1.25));
  EXPECT_EQ((*scaler.stds())[1], std::sqrt(75.0));
  const auto out = scaler.transform(x);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)(0, 0), (1.0 - 2.5) / std::sqrt(1.25));
  EXPECT_EQ((*out)(3, 1), (30.0 - 15.0) / std::sqrt(75.0));
}

// A single row has zero variance in every column, so every deviation is 1 and every output is 0.
TEST(StandardScaler, OneRowTransformsToZeros) {
  StandardScaler scaler;
  const Matrix x(1, 3, MatrixValues{-4.0, 0.5, 7.0});
  ASSERT_TRUE(scaler.fit(x).ok());
  EXPECT_EQ(*scaler.stds(), (std::vector<double>{1.0, 1.0, 1.0}));
  const auto out = scaler.transform(x);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->values(), (MatrixValues{0.0, 0.0, 0.0}));
}

// Adjacent values (a one-column matrix) are summed in eight lanes; a column of a wider matrix in
// row order. With 1e16 absorbing small additions the two orders give different sums.
TEST(StandardScaler, SummationOrderFollowsTheLayout) {
  const MatrixValues values = {1e16, 1, 1, 1, -1e16, 1, 1, 1};
  StandardScaler lanes;
  ASSERT_TRUE(lanes.fit(column(values)).ok());
  // With each value in its own lane, the two 1e16 terms cancel without swallowing the ones, and
  // all six ones survive: 6 / 8.
  EXPECT_EQ((*lanes.means())[0], 6.0 / 8.0);

  MatrixValues wide;
  // A zero column is interleaved so that the values become column 0 of an 8-by-2 matrix, which is
  // read in row order.
  for (double v : values) wide.insert(wide.end(), {v, 0.0});
  StandardScaler rows;
  ASSERT_TRUE(rows.fit(Matrix(8, 2, wide)).ok());
  // In row order, 1e16 absorbs the first three ones, -1e16 then cancels it, and only the last
  // three ones remain: 3 / 8.
  EXPECT_EQ((*rows.means())[0], 3.0 / 8.0);

  // Fewer than eight values left over after the lanes are added in order.
  MatrixValues nine = values;
  nine.push_back(2.0);
  StandardScaler tail;
  ASSERT_TRUE(tail.fit(column(nine)).ok());
  // The ninth value, 2, is added after the eight lanes give 6, so the mean is 8 / 9.
  EXPECT_EQ((*tail.means())[0], 8.0 / 9.0);
}

TEST(StandardScaler, NaNAndEmptyInputs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  StandardScaler with_nan;
  // The NaN in column 1 makes that column's mean NaN and its deviation 1, while column 0 keeps
  // mean 2.
  ASSERT_TRUE(with_nan.fit(Matrix(3, 2, MatrixValues{1, nan, 2, 5, 3, 6})).ok());
  EXPECT_EQ((*with_nan.means())[0], 2.0);
  EXPECT_TRUE(std::isnan((*with_nan.means())[1]));
  EXPECT_EQ((*with_nan.stds())[1], 1.0);

  StandardScaler no_rows;
  // With zero rows each mean is NaN (0 / 0) and each deviation 1. Fit still succeeds.
  ASSERT_TRUE(no_rows.fit(Matrix(0, 2)).ok());
  ASSERT_EQ(no_rows.means()->size(), 2u);
  EXPECT_TRUE(std::isnan((*no_rows.means())[0]));
  EXPECT_EQ(*no_rows.stds(), (std::vector<double>{1.0, 1.0}));

  StandardScaler no_cols;
  ASSERT_TRUE(no_cols.fit(Matrix(3, 0)).ok());
  EXPECT_TRUE(no_cols.means()->empty());
  EXPECT_TRUE(no_cols.stds()->empty());
}

TEST(StandardScaler, Refusals) {
  StandardScaler scaler;
  // Calling transform before any fit is refused with not_trained.
  const auto before = scaler.transform(Matrix(2, 3));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), TorvoError::not_trained());
  EXPECT_EQ(before.error().display(), "model not trained");

  ASSERT_TRUE(scaler.fit(Matrix(2, 3, MatrixValues{1, 2, 3, 4, 5, 6})).ok());
  const auto wrong = scaler.transform(Matrix(2, 4));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), TorvoError::dimension_mismatch(3, 4));
  EXPECT_EQ(wrong.error().display(), "dimension mismatch: expected 3, got 4");
  // These are the column means of (1, 4), (2, 5) and (3, 6).
  EXPECT_EQ(*scaler.means(), (std::vector<double>{2.5, 3.5, 4.5}));  // unchanged by the refusal
}

TEST(StandardScaler, SecondFitReplacesStatistics) {
  StandardScaler scaler;
  ASSERT_TRUE(scaler.fit(Matrix(2, 2, MatrixValues{0, 0, 2, 4})).ok());
  // The one-column refit replaces the two-column statistics: mean 15 and population deviation 5. A
  // two-column input is then refused, and 25 maps to (25 - 15) / 5 = 2.
  ASSERT_TRUE(scaler.fit(column({10.0, 20.0})).ok());
  EXPECT_EQ(*scaler.means(), (std::vector<double>{15.0}));
  EXPECT_EQ(*scaler.stds(), (std::vector<double>{5.0}));
  EXPECT_FALSE(scaler.transform(Matrix(1, 2)).ok());
  const auto out = scaler.transform(column({25.0}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)(0, 0), 2.0);
}

}  // namespace
}  // namespace torvo
