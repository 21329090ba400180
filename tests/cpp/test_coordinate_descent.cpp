// Coordinate descent: bit-identical to the plain sweep (every prediction recomputed over every
// column), the worked examples, and the Lasso / ElasticNet learners.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>

#include "learner/linear/coordinate_descent.hpp"
#include "learner/linear/regularized.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

// The sweep exactly as stated: D built with its column of ones, every coordinate recomputing each
// row's prediction from −0.0 over all h columns.
DescentResult plain_descent(const Matrix& x, const std::vector<double>& y, const std::vector<double>* w,
                            const DescentSettings& s) {
  // h counts the p feature columns plus the intercept column; d(i, l) reads x for l < p and 1.0
  // for the last column.
  const std::size_t n = x.rows(), p = x.cols(), h = p + 1;
  auto d = [&](std::size_t i, std::size_t l) { return l < p ? x(i, l) : 1.0; };
  // e divides rho and z. It is n without weights, otherwise the weight sum accumulated from -0.0
  // in index order.
  double e = static_cast<double>(n);
  if (w != nullptr) {
    e = -0.0;
    for (double v : *w) e += v;
  }
  DescentResult out;
  out.beta.assign(h, 0.0);
  // With max_iter 0, no sweep is made: every coefficient stays 0 and sweeps stays 0.
  if (s.max_iter == 0) return out;
  // u is the L1 threshold alpha·l1_ratio, and r2 is the L2 term added to each feature
  // coefficient's denominator.
  const double u = s.alpha * s.l1_ratio, r2 = (1.0 - s.l1_ratio) * s.alpha;
  auto& beta = out.beta;
  while (true) {
    double m = 0.0;
    for (std::size_t k = 0; k < h; ++k) {
      const double old = beta[k];
      double rho = 0.0, z = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        // Each row's prediction is rebuilt from -0.0 over all h columns for every coordinate,
        // using the coefficients already updated in this sweep; c adds the current coordinate's
        // own contribution back to the residual.
        double pred = -0.0;
        for (std::size_t l = 0; l < h; ++l) pred += d(i, l) * beta[l];
        const double c = old * d(i, k) + (y[i] - pred);
        if (w != nullptr) {
          const double g = d(i, k) * (*w)[i];
          rho += g * c;
          z += g * d(i, k);
        } else {
          rho += c * d(i, k);
          z += d(i, k) * d(i, k);
        }
      }
      // A coordinate whose column square sum is below 1e-12 keeps its old value and adds nothing
      // to m, so an all-zero column stays at 0.
      if (z < 1e-12) continue;
      rho /= e;
      // Feature coefficients are soft-thresholded: with u = 0.1, rho = 0.3 becomes 0.2, and any
      // |rho| ≤ u becomes 0. The last coefficient, the intercept, gets no penalty.
      if (k < h - 1) {
        const double soft = rho > u ? rho - u : (rho < -u ? rho + u : 0.0);
        beta[k] = soft / (z / e + r2);
      } else {
        beta[k] = rho / (z / e);
      }
      const double change = std::fabs(beta[k] - old);
      if (change > m) m = change;
    }
    ++out.sweeps;
    // m is never negative, so with tol 0 the first test never holds and exactly max_iter sweeps
    // run.
    if (s.tol > m || out.sweeps >= s.max_iter) break;
  }
  return out;
}

void expect_same_bits(const DescentResult& a, const DescentResult& b) {
  ASSERT_EQ(a.sweeps, b.sweeps);
  ASSERT_EQ(a.beta.size(), b.beta.size());
  for (std::size_t i = 0; i < a.beta.size(); ++i) {
    // An infinity in x turns coefficients into NaN, and NaN never compares equal, so NaN is
    // matched with isnan; every other coefficient must match by ==.
    if (std::isnan(a.beta[i])) {
      EXPECT_TRUE(std::isnan(b.beta[i])) << i;
    } else {
      EXPECT_EQ(a.beta[i], b.beta[i]) << i;
    }
  }
}

TEST(CoordinateDescent, SameBitsAsThePlainSweep) {
  auto rng = RandomStream::seeded(9);
  struct Case {
    std::size_t n, p;
    double alpha, l1_ratio, tol;
    std::uint64_t max_iter;
    bool weighted, zero_column, infinity;
  };
  const Case cases[] = {
      {60, 4, 0.1, 1.0, 1e-8, 200, false, false, false},  // lasso, a few coefficients zero
      {60, 4, 0.05, 0.5, 1e-8, 200, true, false, false},  // weighted elastic net
      {40, 7, 0.3, 0.9, 0.0, 15, false, true, false},     // tol 0: every sweep made; a zero column
      {40, 3, 0.2, 0.7, 1e-6, 30, true, false, true},     // an infinity in x: NaN everywhere
      {9, 2, 5.0, 1.0, 1e-6, 50, false, false, false},    // every feature at zero
      {20000, 6, 0.02, 0.8, 1e-7, 40, true, false, false},  // rows on the pool
  };
  for (const Case& c : cases) {
    Matrix x(c.n, c.p);
    std::vector<double> y(c.n), w(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      for (std::size_t j = 0; j < c.p; ++j) x(i, j) = rng.unit_double() * 2.0 - 1.0;
      y[i] = 3.0 * x(i, 0) - (c.p > 1 ? 2.0 * x(i, 1) : 0.0) + 0.5 + 0.1 * rng.unit_double();
      w[i] = rng.unit_double() * 2.0;
    }
    if (c.zero_column) {
      for (std::size_t i = 0; i < c.n; ++i) x(i, 2) = 0.0;
    }
    if (c.infinity) x(3, 1) = std::numeric_limits<double>::infinity();
    const DescentSettings s{c.alpha, c.l1_ratio, c.tol, c.max_iter};
    const std::vector<double>* wp = c.weighted ? &w : nullptr;
    // Each case must agree three ways: the library result, the plain sweep, and the library run
    // inside a one-thread arena. This means the result must not depend on how rows are split over
    // threads.
    const DescentResult fast = coordinate_descent(x, y, wp, s);
    expect_same_bits(fast, plain_descent(x, y, wp, s));
    DescentResult one;
    tbb::task_arena(1).execute([&] { one = coordinate_descent(x, y, wp, s); });
    expect_same_bits(fast, one);
    if (c.zero_column) {
      EXPECT_EQ(fast.beta[2], 0.0);
    }
  }
}

Matrix three_x() { return Matrix(3, 1, {1, 2, 3}); }
const std::vector<double> kY3 = {1, 3, 5};

TEST(CoordinateDescent, WorkedExamples) {
  struct Example {
    double alpha, l1_ratio, tol;
    double slope, intercept;
  };
  // For x = 1,2,3 and y = 1,3,5 in the lasso row: with intercept 2, rho = (1·(−1) + 2·1 + 3·3)/3 =
  // 10/3. Soft-thresholding by 1 gives 7/3, and dividing by z/e = 14/3 gives slope 0.5. The
  // intercept is then 3 − 0.5·2 = 2.
  for (const Example& ex : {Example{1.0, 1.0, 1e-6, 0.5, 2.0}, Example{1.0, 0.5, 1e-6, 0.7142857, 1.5714286},
                            Example{1.0, 0.0, 1e-12, 0.8, 1.4}}) {
    const DescentResult r = coordinate_descent(three_x(), kY3, nullptr, {ex.alpha, ex.l1_ratio, ex.tol, 1000});
    EXPECT_NEAR(r.beta[0], ex.slope, 1e-5);
    EXPECT_NEAR(r.beta[1], ex.intercept, 1e-5);
  }
  // Sweep 1: rho = (1 + 6 + 15)/3 = 22/3 is below 10, so the slope stays 0 and the intercept
  // becomes 3. Sweep 2: rho = 4/3 leaves everything unchanged, so the change is 0 and the loop
  // stops after 2 sweeps.
  const DescentResult strong = coordinate_descent(three_x(), kY3, nullptr, {10.0, 1.0, 1e-6, 1000});
  EXPECT_EQ(strong.beta, (std::vector<double>{0.0, 3.0}));
  EXPECT_EQ(strong.sweeps, 2u);
  EXPECT_EQ(coordinate_descent(three_x(), kY3, nullptr, {1.0, 1.0, 0.0, 7}).sweeps, 7u);
  EXPECT_EQ(coordinate_descent(three_x(), kY3, nullptr, {1.0, 1.0, 1e-6, 0}).beta, (std::vector<double>{0.0, 0.0}));
  // Rows of weight 0 have no influence.
  const std::vector<double> w = {1, 1, 1, 0};
  const std::vector<double> y4 = {1, 3, 5, -50};
  // The comparison is exact, so the row at x = 100, y = −50 must add exactly nothing to every sum.
  // The remaining rows get weight 1, matching the explicit all-ones weights below.
  const DescentResult with_extra = coordinate_descent(Matrix(4, 1, {1, 2, 3, 100}), y4, &w, {0.1, 0.5, 1e-9, 1000});
  const std::vector<double> ones = {1, 1, 1};
  const DescentResult without = coordinate_descent(three_x(), kY3, &ones, {0.1, 0.5, 1e-9, 1000});
  EXPECT_EQ(with_extra.beta, without.beta);
}

TEST(CoordinateDescent, LassoIsElasticNetWithRatioOne) {
  auto task = RegressionTask::create("t", Matrix(4, 2, {1, 0.5, 2, -1, 3, 4, 4, 0.25}), {1, 2, 7, 3}).value();
  Lasso lasso;
  lasso.alpha = 0.3;
  ElasticNet net;
  net.alpha = 0.3;
  net.l1_ratio = 1.0;
  // Lasso must give the same weights as ElasticNet with l1_ratio 1.0 at the same alpha; only the
  // recorded learner_id differs.
  auto a = lasso.train_regress(task);
  auto b = net.train_regress(task);
  const auto& ma = dynamic_cast<const TrainedRegularizedRegression&>(**a);
  const auto& mb = dynamic_cast<const TrainedRegularizedRegression&>(**b);
  EXPECT_EQ(ma.weights, mb.weights);
  EXPECT_EQ(ma.learner_id, "lasso");
  EXPECT_EQ(mb.learner_id, "elastic_net");
  // Lasso refuses a classification task with an invalid-parameter error naming the learner.
  EXPECT_EQ(lasso.train_classif(ClassificationTask::create("t", Matrix(2, 1, {1, 2}), {0, 1}).value())
                .error()
                .display(),
            "invalid parameter: lasso does not support classification");
}

}  // namespace
}  // namespace torvo
