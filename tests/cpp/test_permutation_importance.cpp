/*
 * Checks permutation importance against its definition and its ordering rules, using small models
 * whose outputs are known exactly. For each feature and repeat, only that feature's column is
 * shuffled, by a stream seeded from the feature and the repeat. The loss increase over the
 * unshuffled baseline is recorded, and each result holds the mean and population standard
 * deviation of those increases. Results are sorted by importance, largest first, with NaN after
 * every number; features without names are called x0, x1 and so on. Zero repeats, a single row, a
 * model error and a measure that does not fit the prediction kind are also covered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "importance/permutation_importance.hpp"
#include "platform/random_stream.hpp"

namespace torvo {
namespace {

// Regression output w . x, or class (w . x > 0) with its two-class probabilities.
class LinearModel : public TrainedModel {
 public:
  LinearModel(std::vector<double> w, bool classifier) : w_(std::move(w)), classifier_(classifier) {}
  Result<Prediction> predict(const Matrix& x) const override {
    // The row width must equal the weight count. The error gives the weight count first and the
    // column count second, which ModelErrorAtBaseline matches.
    if (x.cols() != w_.size()) return TorvoError::dimension_mismatch(w_.size(), x.cols());
    std::vector<double> s(x.rows(), 0.0);
    for (std::size_t r = 0; r < x.rows(); ++r)
      for (std::size_t c = 0; c < w_.size(); ++c) s[r] += w_[c] * x(r, c);
    if (!classifier_) return Prediction{RegressionPrediction{s, std::nullopt}};
    ClassificationPrediction p;
    // Probabilities are one-hot on the same sign test, so a score of exactly 0 gives class 0 with
    // probability 1 for class 0.
    p.probabilities = Matrix(x.rows(), 2);
    for (std::size_t r = 0; r < x.rows(); ++r) {
      p.predicted.push_back(s[r] > 0 ? 1 : 0);
      (*p.probabilities)(r, 1) = s[r] > 0 ? 1.0 : 0.0;
      (*p.probabilities)(r, 0) = s[r] > 0 ? 0.0 : 1.0;
    }
    return Prediction{p};
  }

 private:
  std::vector<double> w_;
  bool classifier_;
};

// Fixed data with no randomness: column c holds cos(5r + 11c + 2) scaled by c + 1, so wider
// columns come later. Cell (0, 0) is cos(2), about -0.416.
Matrix data(std::size_t rows, std::size_t cols) {
  Matrix m(rows, cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) m(r, c) = std::cos(static_cast<double>(r * 5 + c * 11 + 2)) * (c + 1.0);
  return m;
}

// Recomputes the linear model's mean absolute error directly, without the model or measure under
// test.
double mae(const Matrix& x, const std::vector<double>& w, const std::vector<double>& y) {
  double sum = 0.0;
  for (std::size_t r = 0; r < x.rows(); ++r) {
    double s = 0.0;
    for (std::size_t c = 0; c < w.size(); ++c) s += w[c] * x(r, c);
    sum += std::fabs(s - y[r]);
  }
  return sum / static_cast<double>(x.rows());
}

TEST(PermutationImportance, MatchesDefinitionWithOneStreamPerFeatureAndRepeat) {
  const std::vector<double> w = {1.0, 0.0, -3.0};
  LinearModel model(w, false);
  const Matrix x = data(40, 3);
  std::vector<double> y(40);
  // Targets follow the weights plus a small sine term, so the baseline loss is small but not zero.
  for (std::size_t r = 0; r < 40; ++r) y[r] = x(r, 0) - 3.0 * x(r, 2) + 0.1 * std::sin(r * 1.0);
  const auto task = with_feature_names(RegressionTask::create("perm", x, y).value(), {"a", "b", "c"}).value();
  const std::uint64_t repeats = 4, seed = 9;
  const auto got = permutation_importance_regress(model, task, Mae{}, repeats, seed).value();

  const double baseline = mae(x, w, y);
  std::vector<FeatureImportance> expected;
  for (std::size_t j = 0; j < 3; ++j) {
    std::vector<double> losses;
    for (std::size_t r = 0; r < repeats; ++r) {
      Matrix copy = x;
      auto column = copy.column(j);
      // Feature j, repeat r uses seed + j * repeats + r, so no two (feature, repeat) pairs share a
      // stream. With seed 9 and 4 repeats, feature c's second repeat uses 9 + 8 + 1 = 18.
      RandomStream stream = RandomStream::seeded(seed + j * repeats + r);
      stream.permute(column);
      for (std::size_t i = 0; i < 40; ++i) copy(i, j) = column[i];
      // Every loss is taken against the same baseline, so a shuffle that changes no prediction
      // adds exactly 0.
      losses.push_back(mae(copy, w, y) - baseline);
    }
    double mean = 0.0;
    for (double l : losses) mean += l;
    mean /= repeats;
    double var = 0.0;
    for (double l : losses) var += (l - mean) * (l - mean);
    // The spread divides by repeats, not repeats - 1.
    expected.push_back({std::string(1, static_cast<char>('a' + j)), mean, std::sqrt(var / repeats)});
  }
  // c matters most, then a; b is ignored: exactly zero.
  ASSERT_EQ(got.size(), 3u);
  // c has weight -3 on the widest column and b has weight 0, which sets this order.
  EXPECT_EQ(got[0].feature, "c");
  EXPECT_EQ(got[1].feature, "a");
  EXPECT_EQ(got[2].feature, "b");
  for (const auto& record : got) {
    // Maps each record back to its column through the name's letter, because records are no longer
    // in column order.
    const auto& e = expected[static_cast<std::size_t>(record.feature[0] - 'a')];
    EXPECT_NEAR(record.importance, e.importance, 1e-12);
    EXPECT_NEAR(record.std_dev, e.std_dev, 1e-12);
  }
  // With weight 0, every shuffled prediction equals the baseline one bit for bit, so exact
  // equality holds.
  EXPECT_EQ(got[2].importance, 0.0);
  EXPECT_EQ(got[2].std_dev, 0.0);
}

TEST(PermutationImportance, MaximisedMeasureAndClassifier) {
  // Predicts 1 when 2 * x0 > 0 and the truth is x0 > 0, so baseline accuracy is perfect; x1 has
  // weight 0.
  LinearModel model({2.0, 0.0}, true);
  const Matrix x = data(60, 2);
  std::vector<std::uint64_t> y(60);
  for (std::size_t r = 0; r < 60; ++r) y[r] = x(r, 0) > 0 ? 1 : 0;
  const auto task = ClassificationTask::create("perm", x, y).value();
  // Accuracy is maximised, yet x0's importance must be positive, so the reported value is the drop
  // in score.
  const auto got = permutation_importance_classif(model, task, Accuracy{}, 3, 42).value();
  EXPECT_EQ(got[0].feature, "x0");
  EXPECT_GT(got[0].importance, 0.0);
  EXPECT_EQ(got[1].importance, 0.0);
  // A regression measure on a classifier is refused at the baseline.
  const auto refused = permutation_importance_classif(model, task, Rmse{}, 3, 42);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "incompatible prediction: RMSE requires regression prediction with truth");
}

TEST(PermutationImportance, ZeroRepeatsGiveNaNInColumnOrder) {
  LinearModel model({1.0, 2.0, 3.0}, false);
  const Matrix x = data(10, 3);
  const auto task = RegressionTask::create("perm", x, std::vector<double>(10, 0.0)).value();
  // Zero repeats leave no losses to average, so mean and spread are NaN. With every record NaN,
  // the column order stays.
  const auto got = permutation_importance_regress(model, task, Rmse{}, 0, 1).value();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(got[j].feature, std::string("x").append(std::to_string(j)));
    EXPECT_TRUE(std::isnan(got[j].importance));
    EXPECT_TRUE(std::isnan(got[j].std_dev));
  }
}

// Predicts column 0, or NaN for a row whose column 1 no longer holds the row's own index.
class NanWhenColumnOneMoves : public TrainedModel {
 public:
  Result<Prediction> predict(const Matrix& x) const override {
    std::vector<double> s(x.rows());
    for (std::size_t r = 0; r < x.rows(); ++r) {
      // Exact comparison works because column 1 holds each row's own index. Any shuffle that moves
      // a value there makes that row, and so the loss, NaN.
      s[r] = x(r, 1) == static_cast<double>(r) ? x(r, 0) : std::nan("");
    }
    return Prediction{RegressionPrediction{s, std::nullopt}};
  }
};

TEST(PermutationImportance, NaNImportanceGoesAfterEveryNumber) {
  Matrix x = data(30, 3);
  std::vector<double> y(30);
  for (std::size_t r = 0; r < 30; ++r) {
    x(r, 1) = static_cast<double>(r);
    y[r] = x(r, 0);
  }
  const auto task = RegressionTask::create("perm", x, y).value();
  const auto got = permutation_importance_regress(NanWhenColumnOneMoves{}, task, Mae{}, 3, 7).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].feature, "x0");
  EXPECT_GT(got[0].importance, 0.0);
  // The model ignores x2, so it scores exactly 0 and still sorts ahead of x1's NaN.
  EXPECT_EQ(got[1].feature, "x2");
  EXPECT_EQ(got[1].importance, 0.0);
  EXPECT_EQ(got[2].feature, "x1");
  EXPECT_TRUE(std::isnan(got[2].importance));
}

TEST(PermutationImportance, DeterministicAndSingleRowUnchanged) {
  LinearModel model({1.0, -1.0}, false);
  const Matrix x = data(30, 2);
  std::vector<double> y(30, 0.5);
  const auto task = RegressionTask::create("perm", x, y).value();
  // The same task, measure, repeats and seed must give identical records in the same order,
  // compared exactly.
  const auto a = permutation_importance_regress(model, task, Mae{}, 2, 5).value();
  const auto b = permutation_importance_regress(model, task, Mae{}, 2, 5).value();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].feature, b[i].feature);
    EXPECT_EQ(a[i].importance, b[i].importance);
  }
  // Single row: nothing is shuffled, every loss is zero.
  const auto one = RegressionTask::create("perm", data(1, 2), {1.0}).value();
  // A one-row column has only one arrangement, so each shuffled loss equals the baseline.
  for (const auto& r : permutation_importance_regress(model, one, Mae{}, 3, 0).value()) {
    EXPECT_EQ(r.importance, 0.0);
    EXPECT_EQ(r.std_dev, 0.0);
  }
}

TEST(PermutationImportance, ModelErrorAtBaseline) {
  LinearModel model({1.0}, false);
  const auto task = RegressionTask::create("perm", data(5, 2), std::vector<double>(5, 0.0)).value();
  // One weight against two columns makes the model fail on the unshuffled data.
  const auto got = permutation_importance_regress(model, task, Mae{}, 2, 0);
  ASSERT_FALSE(got.ok());
  // The model's own error comes back unchanged.
  EXPECT_EQ(got.error(), TorvoError::dimension_mismatch(1, 2));
}

}  // namespace
}  // namespace torvo
