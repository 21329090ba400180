// Least squares: the blocked normal-equation sums against plain sums, the elimination's rules, the
// two learners' worked examples, and the two records.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <string>

#include "learner/linear/linear_regression.hpp"
#include "learner/linear/normal_equations.hpp"
#include "learner/linear/regularized.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

// Each entry is 4·u − 2 for a unit draw u, and the seed makes every shape reproducible.
Matrix random_matrix(std::size_t n, std::size_t p, std::uint64_t seed) {
  auto rng = RandomStream::seeded(seed);
  Matrix m(n, p);
  for (double& v : m.values_mut()) v = rng.unit_double() * 4.0 - 2.0;
  return m;
}

// Each entry is low plus a unit draw. Targets use low −0.5 and weights use low 0.
std::vector<double> random_vector(std::size_t n, std::uint64_t seed, double low) {
  auto rng = RandomStream::seeded(seed);
  std::vector<double> v(n);
  for (double& e : v) e = low + rng.unit_double();
  return v;
}

// Shapes around the tile edges and across several row chunks.
TEST(NormalEquations, BlockedSumsMatchPlainSums) {
  // Feature counts and row counts straddle tile and row-chunk edges. h = p + 1 because a column of
  // ones for the intercept is appended last.
  for (std::size_t p : {1, 2, 3, 5, 6, 7, 13}) {
    for (std::size_t n : {1, 3, 255, 257, 5000}) {
      for (bool weighted : {false, true}) {
        const Matrix x = random_matrix(n, p, p * 1000 + n);
        const std::vector<double> y = random_vector(n, n, -0.5);
        const std::vector<double> w = random_vector(n, n + 7, 0.0);
        const NormalEquations eq = form_normal_equations(x, y, weighted ? &w : nullptr);
        const std::size_t h = p + 1;
        ASSERT_EQ(eq.h, h);
        for (std::size_t j = 0; j < h; ++j) {
          for (std::size_t k = 0; k < h; ++k) {
            double s = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
              // Index p stands for the intercept column, whose entry is 1 in every row.
              const double dj = j < p ? x(i, j) : 1.0, dk = k < p ? x(i, k) : 1.0;
              const double term = (weighted ? w[i] : 1.0) * dj * dk;
              s += term;
              scale += std::fabs(term);
            }
            // The matrix is row-major h×h. The tolerance scales with the sum of absolute terms
            // because blocked summation reorders additions, and 1e-300 keeps it above zero when
            // every term is zero.
            EXPECT_NEAR(eq.a[j * h + k], s, 1e-13 * scale + 1e-300) << p << " " << n << " " << j << " " << k;
          }
          double s = 0.0, scale = 0.0;
          for (std::size_t i = 0; i < n; ++i) {
            const double term = (weighted ? w[i] : 1.0) * (j < p ? x(i, j) : 1.0) * y[i];
            s += term;
            scale += std::fabs(term);
          }
          EXPECT_NEAR(eq.b[j], s, 1e-13 * scale + 1e-300);
        }
      }
    }
  }
}

// Both arrays must be bit-identical, so the blocked sums cannot depend on the thread count.
TEST(NormalEquations, SameBitsOnOneThreadAndAll) {
  const Matrix x = random_matrix(20000, 9, 5);
  const std::vector<double> y = random_vector(20000, 6, -0.5);
  const std::vector<double> w = random_vector(20000, 8, 0.0);
  const NormalEquations all = form_normal_equations(x, y, &w);
  NormalEquations one;
  tbb::task_arena(1).execute([&] { one = form_normal_equations(x, y, &w); });
  EXPECT_EQ(all.a, one.a);
  EXPECT_EQ(all.b, one.b);
}

// Builds equations directly from a row-major h×h matrix and a right side.
NormalEquations equations(std::size_t h, std::vector<double> a, std::vector<double> b) {
  NormalEquations eq;
  eq.h = h;
  eq.a = std::move(a);
  eq.b = std::move(b);
  return eq;
}

TEST(NormalEquations, SolveFollowsThePivotRules) {
  // Needs a row swap at k = 0.
  auto beta = solve_normal_equations(equations(2, {0, 1, 1, 0}, {2, 3}), "s");
  ASSERT_TRUE(beta.ok());
  // The system reads β1 = 2 and β0 = 3, so the solution is [3, 2].
  EXPECT_EQ(*beta, (std::vector<double>{3, 2}));
  // A pivot below 1e-12 is singular at the last step too.
  auto last = solve_normal_equations(equations(2, {1, 0, 0, 1e-13}, {1, 1}), "Singular matrix in Ridge");
  ASSERT_FALSE(last.ok());
  // The message passed to the solver becomes the error text.
  EXPECT_EQ(last.error().display(), "numerical error: Singular matrix in Ridge");
  // A NaN pivot passes the test and the solution carries the NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_nan = solve_normal_equations(equations(2, {nan, 0, 0, 1}, {1, 1}), "s");
  ASSERT_TRUE(with_nan.ok());
  EXPECT_TRUE(std::isnan((*with_nan)[0]));
}

// The data lie exactly on y = 2x − 1, so least squares gives slope 2 and intercept −1, stored
// slope first.
RegressionTask three_rows() { return RegressionTask::create("t", Matrix(3, 1, {1, 2, 3}), {1, 3, 5}).value(); }

std::vector<double> weights_of(const Result<TrainedModelPtr>& model) {
  return dynamic_cast<const LinearRegressorModel&>(**model).weights;
}

TEST(LeastSquares, WorkedExamples) {
  auto ols = LinearRegression().train_regress(three_rows());
  ASSERT_TRUE(ols.ok());
  EXPECT_NEAR(weights_of(ols)[0], 2.0, 1e-12);
  EXPECT_NEAR(weights_of(ols)[1], -1.0, 1e-12);
  // Equal weights scale both sides of the normal equations alike and leave the solution unchanged.
  auto weighted = LinearRegression().train_regress(with_weights(three_rows(), {2, 2, 2}));
  EXPECT_NEAR(weights_of(weighted)[0], 2.0, 1e-12);
  EXPECT_NEAR(weights_of(weighted)[1], -1.0, 1e-12);

  auto ridge = Ridge{}.train_regress(three_rows());  // alpha 1: A = [[15, 6], [6, 3]], b = [22, 9]
  ASSERT_TRUE(ridge.ok());
  // Σx² = 14 plus alpha 1 gives 15, while the intercept's diagonal of 3 is not penalised. Solving
  // 15a + 6b = 22 and 6a + 3b = 9 gives a = 4/3 and b = 1/3.
  EXPECT_NEAR(weights_of(ridge)[0], 4.0 / 3.0, 1e-12);
  EXPECT_NEAR(weights_of(ridge)[1], 1.0 / 3.0, 1e-12);
  // Weights of 2 with alpha 1 equal no weights with alpha 0.5: the penalty is not scaled.
  Ridge half;
  half.alpha = 0.5;
  // Weights of 2 double A and b, giving [[28 + 1, 12], [12, 6]] and [44, 18]. Without weights and
  // with alpha 0.5 the system is exactly half of that, so the solution is the same.
  auto a = Ridge{}.train_regress(with_weights(three_rows(), {2, 2, 2}));
  auto b = half.train_regress(three_rows());
  EXPECT_NEAR(weights_of(a)[0], weights_of(b)[0], 1e-12);
  EXPECT_NEAR(weights_of(a)[1], weights_of(b)[1], 1e-12);
}

TEST(LeastSquares, OneRowAndSingularTasks) {
  auto one = RegressionTask::create("t", Matrix(1, 1, {2}), {3}).value();
  // One row with x = 2 gives A = [[4, 2], [2, 1]]. Eliminating leaves a last pivot of 1 − 2·2/4 =
  // 0.
  auto ols = LinearRegression().train_regress(one);
  ASSERT_FALSE(ols.ok());
  EXPECT_EQ(ols.error().display(), "numerical error: Singular matrix in normal equation");
  auto ridge = Ridge{}.train_regress(one);
  ASSERT_TRUE(ridge.ok());
  // alpha 1: [[5, 2], [2, 1]]·β = [6, 3] gives β = [0, 3].
  EXPECT_NEAR(weights_of(ridge)[0], 0.0, 1e-12);
  EXPECT_NEAR(weights_of(ridge)[1], 3.0, 1e-12);

  // Two identical columns make A singular. Ridge with alpha 0 reports its own message, and plain
  // least squares reports the normal-equation message.
  auto twins = RegressionTask::create("t", Matrix(3, 2, {1, 1, 2, 2, 4, 4}), {1, 2, 3}).value();
  Ridge none;
  none.alpha = 0.0;
  EXPECT_EQ(none.train_regress(twins).error().display(), "numerical error: Singular matrix in Ridge");
  EXPECT_EQ(LinearRegression().train_regress(twins).error().display(),
            "numerical error: Singular matrix in normal equation");
}

TEST(LeastSquares, RefusalsAndPrediction) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN is reported by its row and column, 2 and 1.
  auto task = RegressionTask::create("t", Matrix(3, 2, {1, 0, 2, 0, 3, nan}), {1, 2, 3}).value();
  EXPECT_EQ(LinearRegression().train_regress(task).error().display(),
            "invalid parameter: NaN found at row 2, column 1");
  auto labels = ClassificationTask::create("t", Matrix(2, 1, {1, 2}), {0, 1}).value();
  EXPECT_EQ(Ridge{}.train_classif(labels).error().display(),
            "invalid parameter: ridge does not support classification");

  TrainedLinearRegression model;
  // With weights 1 and −3 and intercept 5, row (1, 1) gives 1 − 3 + 5 = 3 and row (2, 0) gives 2 +
  // 5 = 7. Importances are |1| / 4 and |−3| / 4.
  model.weights = {1, -3, 5};
  model.feature_names = {"x0", "x1"};
  EXPECT_EQ(model.predict(Matrix(1, 3)).error().display(), "dimension mismatch: expected 2, got 3");
  auto values = model.predict(Matrix(2, 2, {1, 1, 2, 0}));
  EXPECT_EQ(std::get<RegressionPrediction>(*values).predicted, (std::vector<double>{3, 7}));
  EXPECT_EQ(*model.feature_importance(), (FeatureImportanceList{{"x0", 0.25}, {"x1", 0.75}}));
  // Zero feature weights give no importances, whatever the intercept.
  model.weights = {0, 0, 7};
  EXPECT_FALSE(model.feature_importance().has_value());
}

TEST(LeastSquaresRecord, RoundTripAndRefusals) {
  auto trained = Ridge{}.train_regress(three_rows());
  auto text = model_file_text(*(*trained)->to_serializable());
  ASSERT_TRUE(text.ok());
  auto back = parse_model_file(*text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(model_file_text(**back).value(), *text);
  // The record keeps which regularised learner produced it.
  EXPECT_EQ(dynamic_cast<const TrainedRegularizedRegression&>(**back).learner_id, "ridge");

  // One feature plus the intercept needs two weights, so a one-entry array is refused.
  auto short_weights = parse_model_file(
      R"({"format_version": 1, "torvo_version": "3.2.0", "model": {"model_type": "LinearRegression",
      "weights": {"v": 1, "dim": [1], "data": [1.0]}, "feature_names": ["a"]}})");
  ASSERT_FALSE(short_weights.ok());
  EXPECT_NE(short_weights.error().display().find("invalid LinearRegression record: weights has 1 entries"),
            std::string::npos)
      << short_weights.error().display();

  // A model holding a NaN coefficient cannot be written.
  TrainedRegularizedRegression nan_model;
  nan_model.weights = {std::numeric_limits<double>::quiet_NaN(), 1.0};
  nan_model.feature_names = {"x0"};
  nan_model.learner_id = "ridge";
  auto refused = model_file_text(nan_model);
  ASSERT_FALSE(refused.ok());
  // rfind at position 0 checks that the message starts with this text.
  EXPECT_EQ(refused.error().display().rfind("JSON error: cannot write NaN at", 0), 0u) << refused.error().display();
}

}  // namespace
}  // namespace torvo
