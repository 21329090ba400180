/*
 * Tests the SHAP explainer against a direct reference computed one row at a time. The explainer's
 * output is compared exactly with a permutation definition that runs on the same seeded stream,
 * across many features, many rows and probability outputs. Closed-form cases check additive models
 * and single features. Further tests cover background sampling, empty backgrounds, refusals in
 * order, the one-row extractors and mean-absolute global importance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "importance/shap.hpp"

namespace torvo {
namespace {

// A model given by a function of one row; regression output, or a two-class probability
// (sigmoid of the function) when `classifier` is set.
class FunctionModel : public TrainedModel {
 public:
  // With classifier set, predict emits two-class probabilities. Clearing with_proba drops the
  // probability matrix, so the "Requires probabilities" refusal can be reached from a classifier.
  FunctionModel(std::size_t cols, std::function<double(std::span<const double>)> f, bool classifier = false,
                bool with_proba = true)
      : cols_(cols), f_(std::move(f)), classifier_(classifier), with_proba_(with_proba) {}

  Result<Prediction> predict(const Matrix& x) const override {
    // A wrong column count is refused with the model's own error; the Refusals test checks that
    // this passes through explain_shap unchanged.
    if (x.cols() != cols_) return TorvoError::dimension_mismatch(cols_, x.cols());
    if (!classifier_) {
      RegressionPrediction p;
      for (std::size_t r = 0; r < x.rows(); ++r) p.predicted.push_back(f_(x.row(r)));
      return Prediction{p};
    }
    ClassificationPrediction p;
    Matrix proba(x.rows(), 2);
    for (std::size_t r = 0; r < x.rows(); ++r) {
      // Sigmoid of f; class 1 is predicted only when its probability is strictly above 0.5.
      const double one = 1.0 / (1.0 + std::exp(-f_(x.row(r))));
      proba(r, 0) = 1.0 - one;
      proba(r, 1) = one;
      p.predicted.push_back(one > 0.5 ? 1 : 0);
    }
    if (with_proba_) p.probabilities = std::move(proba);
    return Prediction{p};
  }

 private:
  std::size_t cols_;
  std::function<double(std::span<const double>)> f_;
  bool classifier_;
  bool with_proba_;
};

// Deterministic, irregular values. The factor c + 1 gives each column a different range; for
// example, cell (0,0) is sin(1) and cell (0,1) is 2·sin(4).
Matrix grid(std::size_t rows, std::size_t cols) {
  Matrix m(rows, cols);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) m(r, c) = std::sin(static_cast<double>(r * 7 + c * 3 + 1)) * (c + 1.0);
  return m;
}

// Targets are all zero, because the explainer only reads the features.
RegressionTask regression_task(const Matrix& x) {
  return RegressionTask::create("shap", x, std::vector<double>(x.rows(), 0.0)).value();
}

// The explanation exactly as defined: one one-row prediction per evaluation, in order.
struct Reference {
  std::vector<std::vector<double>> values;
  double base_value = 0.0;
  std::vector<double> outputs;
};

// The base value is the mean output over the background rows. For each explained row, each
// background row gets three passes in a freshly permuted feature order. Starting from the
// background row, features switch one at a time to the explained row's values, and each output
// change is credited to the switched feature. The stream is seeded once with 7 and keeps running
// across all rows, so the explainer must draw permutations in the same order to match exactly.
Reference reference_shap(const TrainedModel& model, const Matrix& x, const ShapOutput& output,
                         std::uint64_t n_background) {
  auto extract = [&](const Matrix& m) {
    const Prediction p = model.predict(m).value();
    return (output.classifier ? tree_shap_classif(p, output.target_class) : tree_shap_regress(p)).value();
  };
  Reference ref;
  const auto background = sample_background_indices(x.rows(), n_background);
  // Adding to -0.0 returns the other operand bit for bit. With no background rows the sum stays
  // -0.0, and the division below gives NaN.
  double sum = -0.0;
  for (std::size_t b : background) sum += extract(row_as_array(x.row(b)));
  ref.base_value = sum / static_cast<double>(background.size());
  RandomStream stream = RandomStream::seeded(7);
  const std::size_t p = x.cols();
  for (std::size_t i = 0; i < x.rows(); ++i) {
    ref.outputs.push_back(extract(row_as_array(x.row(i))));
    std::vector<double> phi(p, 0.0);
    std::vector<std::size_t> order(p);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t b : background) {
      for (int pass = 0; pass < 3; ++pass) {
        // With one feature there is only one order, so no permutation is drawn.
        if (p >= 2) stream.permute(order);
        auto bg = x.row(b);
        std::vector<double> z(bg.begin(), bg.end());
        double prev = extract(row_as_array(z));
        for (std::size_t k = 0; k < p; ++k) {
          const std::size_t j = order[k];
          z[j] = x(i, j);
          const double cur = extract(row_as_array(z));
          phi[j] = (cur - prev) + phi[j];
          prev = cur;
        }
      }
    }
    // Each feature gets 3 × |background| credits; with 5 background rows that is 15.
    for (double& v : phi) v = v / static_cast<double>(3 * background.size());
    ref.values.push_back(phi);
  }
  return ref;
}

// The comparison is exact (EXPECT_EQ), so any change in stream use, evaluation order or summation
// order in the explainer shows up here.
void expect_same_as_reference(const TrainedModel& model, const Matrix& x, const ShapOutput& output,
                              std::uint64_t n_background) {
  const Reference ref = reference_shap(model, x, output, n_background);
  const auto got = explain_shap(model, regression_task(x), output, n_background);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->base_value, ref.base_value);
  ASSERT_EQ(got->values.rows(), x.rows());
  for (std::size_t i = 0; i < x.rows(); ++i) {
    EXPECT_EQ(got->model_outputs[i], ref.outputs[i]);
    for (std::size_t j = 0; j < x.cols(); ++j) EXPECT_EQ(got->values(i, j), ref.values[i][j]) << i << "," << j;
  }
}

// The product and the max make contributions depend on feature order, unlike the additive case.
double interaction(std::span<const double> r) { return r[0] * r[1] + std::max(r[2], 0.0) - 0.5 * r[0]; }

TEST(Shap, BatchedExplanationEqualsOneRowDefinition) {
  FunctionModel model(3, interaction);
  expect_same_as_reference(model, grid(12, 3), ShapOutput{false, 1}, 5);
  // More background rows than rows: every row is used once.
  expect_same_as_reference(model, grid(6, 3), ShapOutput{false, 1}, 50);
}

TEST(Shap, BatchedExplanationEqualsDefinitionForProbabilities) {
  FunctionModel model(3, interaction, true);
  expect_same_as_reference(model, grid(9, 3), ShapOutput{true, 1}, 4);
  expect_same_as_reference(model, grid(9, 3), ShapOutput{true, 0}, 4);
}

// With 300 features, r[p - 1] ties the first and last columns together.
TEST(Shap, ManyFeaturesSpanSeveralBatches) {
  const std::size_t p = 300;
  FunctionModel model(p, [](std::span<const double> r) { return r[0] * r[p - 1] + r[7]; });
  expect_same_as_reference(model, grid(3, p), ShapOutput{false, 1}, 2);
}

// With 4200 rows and one background row, the permutation stream has to carry on across row blocks
// for the values to match.
TEST(Shap, ManyRowsContinueTheOrderStreamAcrossBlocks) {
  FunctionModel model(2, [](std::span<const double> r) { return r[0] * r[1]; });
  expect_same_as_reference(model, grid(4200, 2), ShapOutput{false, 1}, 1);
}

// For a linear model, each switch changes the output by exactly w_j·(x_ij − x_bj) in any order.
// Averaging over the background therefore gives w_j·(x_ij − mean_j), and the contributions sum to
// the output minus the base value.
TEST(Shap, AdditiveModelGivesExactContributionsAndAdditivity) {
  const std::vector<double> w = {2.0, -1.0, 0.5, 0.0};
  FunctionModel model(4, [&](std::span<const double> r) {
    double s = 0.0;
    for (std::size_t j = 0; j < 4; ++j) s += w[j] * r[j];
    return s;
  });
  const Matrix x = grid(20, 4);
  const auto got = explain_shap(model, regression_task(x), ShapOutput{}, 8).value();
  const auto background = sample_background_indices(20, 8);
  for (std::size_t i = 0; i < x.rows(); ++i) {
    double total = 0.0;
    for (std::size_t j = 0; j < 4; ++j) {
      double mean_bg = 0.0;
      for (std::size_t b : background) mean_bg += x(b, j);
      mean_bg /= static_cast<double>(background.size());
      EXPECT_NEAR(got.values(i, j), w[j] * (x(i, j) - mean_bg), 1e-12);
      total += got.values(i, j);
    }
    EXPECT_NEAR(total, got.model_outputs[i] - got.base_value, 1e-12);
  }
  // The ignored feature contributes exactly nothing.
  for (std::size_t i = 0; i < x.rows(); ++i) EXPECT_EQ(got.values(i, 3), 0.0);
}

// A single feature has one order, so each contribution is f(x_i) − f(x_b) averaged over the
// background. The three passes give equal values and cancel out in the mean.
TEST(Shap, OneFeatureIsMeanOutputDifference) {
  FunctionModel model(1, [](std::span<const double> r) { return r[0] * r[0]; });
  const Matrix x = grid(7, 1);
  const auto got = explain_shap(model, regression_task(x), ShapOutput{}, 3).value();
  const auto background = sample_background_indices(7, 3);
  for (std::size_t i = 0; i < 7; ++i) {
    double expected = 0.0;
    for (std::size_t b : background) expected += x(i, 0) * x(i, 0) - x(b, 0) * x(b, 0);
    // Divided by 3, the number of background rows requested.
    EXPECT_NEAR(got.values(i, 0), expected / 3.0, 1e-12);
  }
}

// A request at or above the row count gives a shuffled permutation of every row, and smaller
// requests give a prefix of that same shuffle. For example, 10 rows and 4 requested give the first
// four of the 10-row shuffle; 0 requested gives an empty list.
TEST(Shap, BackgroundSample) {
  const auto all = sample_background_indices(10, 50);
  ASSERT_EQ(all.size(), 10u);
  auto sorted = all;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_NE(all, sorted);  // shuffled
  const auto some = sample_background_indices(10, 4);
  EXPECT_EQ(some, std::vector<std::size_t>(all.begin(), all.begin() + 4));
  EXPECT_EQ(sample_background_indices(1, 5), std::vector<std::size_t>{0});
  EXPECT_TRUE(sample_background_indices(10, 0).empty());
}

// With no background rows, the base value is 0/0 and every contribution is NaN; the call still
// succeeds.
TEST(Shap, EmptyBackgroundGivesNaN) {
  FunctionModel model(2, [](std::span<const double> r) { return r[0] - r[1]; });
  const auto got = explain_shap(model, regression_task(grid(3, 2)), ShapOutput{}, 0).value();
  EXPECT_TRUE(std::isnan(got.base_value));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(got.values(i, 0)));
    EXPECT_TRUE(std::isnan(got.values(i, 1)));
  }
}

// Each case is refused with a set kind and message: a regressor asked for a class, a classifier
// without probabilities, a class index past the last one, and a classifier asked for regression
// output.
TEST(Shap, Refusals) {
  const Matrix x = grid(5, 3);
  FunctionModel regressor(3, interaction);
  FunctionModel classifier(3, interaction, true);
  FunctionModel no_proba(3, interaction, true, false);
  struct Case {
    const TrainedModel* model;
    ShapOutput output;
    TorvoError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {&regressor, {true, 1}, TorvoError::Kind::IncompatiblePrediction, "incompatible prediction: Requires probabilities"},
      {&no_proba, {true, 1}, TorvoError::Kind::IncompatiblePrediction, "incompatible prediction: Requires probabilities"},
      {&classifier, {true, 2}, TorvoError::Kind::InvalidParameter, "invalid parameter: target_class 2 out of range"},
      {&classifier, {false, 1}, TorvoError::Kind::IncompatiblePrediction, "incompatible prediction: Expected regression"},
  };
  for (const Case& c : cases) {
    const auto got = explain_shap(*c.model, regression_task(x), c.output, 3);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().display(), c.message);
  }
  // Without background rows the refusal comes from the first explained row.
  const auto got = explain_shap(classifier, regression_task(x), ShapOutput{true, 5}, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "invalid parameter: target_class 5 out of range");
  // The model's own refusal passes through.
  FunctionModel wrong_width(4, interaction);
  const auto refused = explain_shap(wrong_width, regression_task(x), ShapOutput{}, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), TorvoError::dimension_mismatch(4, 3));
}

// The extractors read only the first row: the target column of the probabilities, or predicted[0].
// Zero probability rows make even class 0 out of range.
TEST(Shap, ExtractorsOnOneRow) {
  ClassificationPrediction c;
  c.predicted = {1};
  c.probabilities = Matrix(1, 3, MatrixValues{0.2, 0.3, 0.5});
  EXPECT_EQ(tree_shap_classif(Prediction{c}, 2).value(), 0.5);
  EXPECT_EQ(tree_shap_classif(Prediction{c}, 3).error().display(), "invalid parameter: target_class 3 out of range");
  c.probabilities = Matrix(0, 3);
  EXPECT_EQ(tree_shap_classif(Prediction{c}, 0).error().display(), "invalid parameter: target_class 0 out of range");
  RegressionPrediction r;
  r.predicted = {4.5, 1.0};
  EXPECT_EQ(tree_shap_regress(Prediction{r}).value(), 4.5);
  EXPECT_EQ(tree_shap_regress(Prediction{c}).error().display(), "incompatible prediction: Expected regression");
  EXPECT_EQ(tree_shap_classif(Prediction{r}, 0).error().display(), "incompatible prediction: Requires probabilities");
}

// Global importance is the mean absolute contribution per column, paired with the task's feature
// names in column order.
TEST(Shap, GlobalImportanceAndNames) {
  FunctionModel model(3, interaction);
  const Matrix x = grid(10, 3);
  auto task = with_feature_names(regression_task(x), {"a", "b", "c"}).value();
  const auto got = explain_shap(model, task, ShapOutput{}, 4).value();
  ASSERT_EQ(got.global_importance.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < 10; ++i) sum += std::fabs(got.values(i, j));
    EXPECT_EQ(got.global_importance[j].first, std::string(1, static_cast<char>('a' + j)));
    EXPECT_EQ(got.global_importance[j].second, sum / 10.0);
  }
  // Only the first two names are used. Zero rows give 0.0 rather than NaN.
  EXPECT_EQ(global_importance_from(Matrix(0, 2), {"a", "b", "c"}, 2),
            (std::vector<std::pair<std::string, double>>{{"a", 0.0}, {"b", 0.0}}));
  // Equal calls give equal results.
  const auto again = explain_shap(model, task, ShapOutput{}, 4).value();
  EXPECT_EQ(again.values, got.values);
}

}  // namespace
}  // namespace torvo
