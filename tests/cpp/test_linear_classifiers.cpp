// Logistic regression and the linear support vector machine: standardisation, the training steps,
// prediction and tie rules, one-vs-rest structure and the records.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <string>

#include "learner/linear/logistic_regression.hpp"
#include "learner/linear/standardize.hpp"
#include "learner/linear/svm.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

// Column 0 (1, 2, 3) has mean 2 and population deviation sqrt(2/3) ≈ 0.8165, divided by n rather
// than n − 1. Column 1 is constant, so its deviation is replaced by 1 and the scaled column
// becomes all zeros instead of a division by zero.
TEST(Standardization, PopulationAndWeightedStatistics) {
  const Matrix x(3, 2, {1, 5, 2, 5, 3, 5});
  const Standardization s = standardization(x, nullptr);
  EXPECT_EQ(s.means, (std::vector<double>{2, 5}));
  EXPECT_NEAR(s.stds[0], 0.816496580927726, 1e-15);
  EXPECT_EQ(s.stds[1], 1.0);  // no spread
  // Each value becomes (x − mean) / std, so (1 − 2) / 0.8165 ≈ −1.2247 and the middle row maps to
  // 0.
  const Matrix z = standardized(x, s);
  EXPECT_NEAR(z(0, 0), -1.224744871391589, 1e-15);
  EXPECT_EQ(z(1, 0), 0.0);
  EXPECT_NEAR(z(2, 0), 1.224744871391589, 1e-15);
  EXPECT_EQ(z(1, 1), 0.0);
  // Values 1 and 3 with weights 3 and 1 give mean (3 + 3) / 4 = 1.5 and variance (3·0.25 + 1·2.25)
  // / 4 = 0.75, whose root is 0.866. The divisor is the weight total.
  const std::vector<double> w = {3, 1};
  const Standardization ws = standardization(Matrix(2, 1, {1, 3}), &w);
  EXPECT_EQ(ws.means[0], 1.5);
  EXPECT_NEAR(ws.stds[0], 0.8660254037844386, 1e-15);
}

// From zero coefficients both rows predict 0.5, so the errors are 0.5 and −0.5. The feature
// gradient is (−1·0.5 + 1·(−0.5)) / 2 = −0.5 and the intercept gradient is 0, so one step at rate
// 0.1 gives [0.05, 0] with the intercept last. A tolerance of 0.6 halts after that step, and a
// step limit of 0 returns the zero start.
TEST(LogisticRegression, FirstStepAndStopping) {
  const Matrix z(2, 1, {-1, 1});
  const std::vector<double> t = {0, 1};
  EXPECT_EQ(train_binary(z, t, nullptr, 0.1, 0.6, 1000), (std::vector<double>{0.05, 0.0}));
  EXPECT_EQ(train_binary(z, t, nullptr, 0.1, 1e-6, 0), (std::vector<double>{0.0, 0.0}));
  // Equal weights give the unweighted model.
  const std::vector<double> w = {2.5, 2.5};
  // The gradient is divided by the weight total, so scaling every weight by 2.5 cancels and only
  // rounding can differ.
  const auto plain = train_binary(z, t, nullptr, 0.1, 1e-6, 50);
  const auto weighted = train_binary(z, t, &w, 0.1, 1e-6, 50);
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(plain[j], weighted[j], 1e-12);
}

// The descent's steps written out literally: every row in order, each coordinate's sum in row order.
std::vector<double> literal_descent(const Matrix& z, const std::vector<double>& t, const std::vector<double>& weights,
                                    double learning_rate, std::uint64_t steps) {
  // Coefficients are held features first with the intercept at index p, and each gradient
  // coordinate is divided by the total weight, not the row count.
  const std::size_t n = z.rows(), p = z.cols();
  std::vector<double> w(p + 1, 0.0);
  double total = -0.0;
  for (double v : weights) total += v;
  for (std::uint64_t step = 0; step < steps; ++step) {
    std::vector<double> g(p + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // The score starts from the intercept and adds terms in feature order, which is the
      // summation order the trained result must match bit for bit.
      double s = w[p];
      for (std::size_t j = 0; j < p; ++j) s = s + z(i, j) * w[j];
      // The error is the sigmoid, written as 1 / (e^−s + 1), minus the target, then scaled by the
      // row's weight.
      const double e = (1.0 / (std::exp(-s) + 1.0) - t[i]) * weights[i];
      for (std::size_t j = 0; j < p; ++j) g[j] += z(i, j) * e;
      g[p] += e;
    }
    // Coordinates change only after the full pass over rows, so every row in a step sees the
    // previous step's coefficients.
    for (std::size_t j = 0; j <= p; ++j) w[j] = w[j] - learning_rate * (g[j] / total);
  }
  return w;
}

TEST(LogisticRegression, StepsEqualTheLiteralDescentOnAnyThreadCount) {
  // Enough cells for the parallel path; 9 features put the last feature and the intercept in a
  // partial block of gradient coordinates; row counts leave partial row blocks.
  auto rng = RandomStream::seeded(8);
  // Two row counts, 37 and 15013, are used. A tolerance of 0.0 keeps training from stopping early,
  // so all 7 steps run and can be compared with the literal descent.
  for (std::size_t n : {std::size_t{37}, std::size_t{15013}}) {
    Matrix z(n, 9);
    std::vector<double> t(n), w(n);
    for (double& v : z.values_mut()) v = rng.unit_double() * 4.0 - 2.0;
    for (std::size_t i = 0; i < n; ++i) {
      // Targets mix a linear term and a product of two features, and each weight is 0.5 plus a
      // unit draw.
      t[i] = z(i, 0) + z(i, 3) * z(i, 8) > 0.0 ? 1.0 : 0.0;
      w[i] = 0.5 + rng.unit_double();
    }
    const auto want = literal_descent(z, t, w, 0.1, 7);
    // EXPECT_EQ on vectors of doubles demands identical bits, first on the default thread pool and
    // then inside a one-thread arena.
    EXPECT_EQ(train_binary(z, t, &w, 0.1, 0.0, 7), want) << n;
    std::vector<double> one;
    tbb::task_arena(1).execute([&] { one = train_binary(z, t, &w, 0.1, 0.0, 7); });
    EXPECT_EQ(one, want) << n;
  }
}

TEST(LogisticRegression, OneVsRestStructureAndOneClass) {
  auto rng = RandomStream::seeded(3);
  Matrix x(300, 3);
  std::vector<std::uint64_t> y(300);
  for (std::size_t i = 0; i < 300; ++i) {
    for (std::size_t j = 0; j < 3; ++j) x(i, j) = rng.unit_double() * 2.0 - 1.0;
    // Class 2 when x0 > 0.3, else class 1 when x1 > 0, else class 0.
    y[i] = x(i, 0) > 0.3 ? 2 : (x(i, 1) > 0 ? 1 : 0);
  }
  auto task = ClassificationTask::create("t", x, y).value();
  LogisticRegression lr;
  lr.max_iter = 200;
  auto fitted = lr.train_classif(task);
  const auto& model = dynamic_cast<const TrainedLogisticRegression&>(**fitted);
  // Three classes give three one-vs-rest machines.
  ASSERT_EQ(model.classifiers.size(), 3u);
  EXPECT_EQ(model.n_classes, 3u);
  // The learner standardises with unweighted population statistics and trains class k's machine on
  // targets 1 for class k and 0 otherwise. Equality here shows it uses rate 0.1, tolerance 1e-6
  // and the max_iter of 200.
  const Matrix z = standardized(x, standardization(x, nullptr));
  std::vector<double> t(300);
  for (std::size_t i = 0; i < 300; ++i) t[i] = y[i] == 1 ? 1.0 : 0.0;
  EXPECT_EQ(model.classifiers[1], train_binary(z, t, nullptr, 0.1, 1e-6, 200));
  // The same bits on one thread.
  Result<TrainedModelPtr> one = TorvoError::other("unset");
  tbb::task_arena(1).execute([&] { one = lr.train_classif(task); });
  EXPECT_EQ(dynamic_cast<const TrainedLogisticRegression&>(**one).classifiers, model.classifiers);

  // When every row carries label 0, one machine is trained, and prediction returns class 0 with a
  // single probability column equal to 1.
  auto single = ClassificationTask::create("t", Matrix(2, 1, {1, 2}), {0, 0}).value();
  auto only = lr.train_classif(single);
  const auto& m1 = dynamic_cast<const TrainedLogisticRegression&>(**only);
  EXPECT_EQ(m1.classifiers.size(), 1u);
  auto p = std::get<ClassificationPrediction>(m1.predict(Matrix(1, 1, {1})).value());
  EXPECT_EQ(p.predicted[0], 0u);
  EXPECT_EQ(p.probabilities->cols(), 1u);
  EXPECT_EQ((*p.probabilities)(0, 0), 1.0);
}

// Means of 0 and deviations of 1 make standardisation the identity, so the arrays act on raw
// inputs. Each array holds the two feature weights followed by the intercept.
TrainedLogisticRegression logistic_model(std::vector<std::vector<double>> arrays, std::uint64_t n_classes) {
  TrainedLogisticRegression m;
  m.classifiers = std::move(arrays);
  m.n_classes = n_classes;
  m.feature_names = {"x0", "x1"};
  m.scale_means = {0, 0};
  m.scale_stds = {1, 1};
  return m;
}

TEST(LogisticRegression, PredictionRulesAndImportances) {
  // All-zero coefficients give probability 0.5 to both classes, and the binary tie goes to class
  // 1.
  auto binary = logistic_model({{0, 0, 0}}, 2);
  auto p = std::get<ClassificationPrediction>(binary.predict(Matrix(1, 2)).value());
  EXPECT_EQ(p.predicted[0], 1u);
  EXPECT_EQ((*p.probabilities)(0, 0), 0.5);
  // q = [0.5, 0.5, 0.1]: the tie goes to class 1.
  auto multi = logistic_model({{0, 0, 0}, {0, 0, 0}, {0, 0, -std::log(9.0)}}, 3);
  auto q = std::get<ClassificationPrediction>(multi.predict(Matrix(1, 2)).value());
  EXPECT_EQ(q.predicted[0], 1u);
  // Each machine's sigmoid is divided by the sum over all machines. sigmoid(−ln 9) = 1 / (1 + 9) =
  // 0.1, so the sum is 0.5 + 0.5 + 0.1 = 1.1.
  EXPECT_NEAR((*q.probabilities)(0, 0), 0.5 / 1.1, 1e-12);
  EXPECT_NEAR((*q.probabilities)(0, 2), 0.1 / 1.1, 1e-12);
  // Three input columns against two feature names are refused before any scoring.
  EXPECT_EQ(multi.predict(Matrix(1, 3)).error().display(), "dimension mismatch: expected 2, got 3");

  // Importance sums absolute feature weights over all machines and leaves out intercepts. Feature
  // 0 gets 1 + 1 = 2 and feature 1 gets 3 + 1 = 4, so the shares are 2/6 and 4/6.
  const auto shares = *logistic_model({{1, -3, 9}, {1, 1, -9}}, 2).feature_importance();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_NEAR(shares[0].second, 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(shares[1].second, 2.0 / 3.0, 1e-15);
  // With every feature weight zero there is nothing to share, so no importances are returned,
  // whatever the intercept.
  EXPECT_FALSE(logistic_model({{0, 0, 5}}, 2).feature_importance().has_value());
}

TEST(LinearClassifiers, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The task holds both a NaN in column 4 and sample weights. The logistic learner reports the
  // NaN, while the SVM refuses the weights before looking at values.
  auto task = with_weights(ClassificationTask::create("t", Matrix(1, 5, {0, 0, 0, 0, nan}), {1}).value(), {1.0});
  EXPECT_EQ(LogisticRegression().train_classif(task).error().display(),
            "invalid parameter: NaN found at row 0, column 4");
  EXPECT_EQ(LinearSVM().train_classif(task).error().display(),
            "invalid parameter: LinearSVM does not support sample weights yet; remove sample_weight or use a "
            "weight-aware learner");
  auto reg = RegressionTask::create("t", Matrix(1, 1, {1}), {1.0}).value();
  EXPECT_EQ(LinearSVM().train_regress(reg).error().display(),
            "invalid parameter: linear_svm does not support regression");
}

// The single row is its own mean, so its standardised value is 0 and the feature weight stays 0;
// only the intercept moves during the three steps.
TEST(LinearSVM, OneRowExampleAndPrediction) {
  auto task = ClassificationTask::create("t", Matrix(1, 1, {3}), {1}).value();
  LinearSVM svm;
  svm.c = 1.0;
  svm.learning_rate = 0.01;
  svm.max_iter = 3;
  auto fitted = svm.train_classif(task);
  const auto& model = dynamic_cast<const TrainedLinearSVM&>(**fitted);
  ASSERT_EQ(model.classifiers.size(), 1u);
  EXPECT_EQ(model.classifiers[0][0], 0.0);
  EXPECT_NEAR(model.classifiers[0][1], 0.029704911667637352, 1e-15);
  // For two classes, class 1's probability is the sigmoid of the decision value: sigmoid(0.0297) ≈
  // 0.5074, and class 0 takes the remainder.
  auto p = std::get<ClassificationPrediction>(model.predict(Matrix(1, 1, {3})).value());
  EXPECT_EQ(p.predicted[0], 1u);
  EXPECT_NEAR((*p.probabilities)(0, 0), 0.4925743180989268, 1e-12);
  EXPECT_NEAR((*p.probabilities)(0, 1), 0.5074256819010732, 1e-12);
}

TEST(LinearSVM, MachinesAreSeededPerClassAndTiesGoHigh) {
  auto rng = RandomStream::seeded(8);
  Matrix x(90, 2);
  std::vector<std::uint64_t> y(90);
  for (std::size_t i = 0; i < 90; ++i) {
    x(i, 0) = rng.unit_double();
    x(i, 1) = rng.unit_double();
    y[i] = i % 3;
  }
  auto task = ClassificationTask::create("t", x, y).value();
  LinearSVM svm;
  svm.max_iter = 5;
  // The largest seed makes seed + k wrap to 0 and 1 for k = 1 and 2 in unsigned arithmetic. Each
  // class's machine must equal train_binary_svm run with that seed and with ±1 labels.
  svm.seed = std::numeric_limits<std::uint64_t>::max();
  auto fitted = svm.train_classif(task);
  const auto& model = dynamic_cast<const TrainedLinearSVM&>(**fitted);
  const Matrix z = standardized(x, standardization(x, nullptr));
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<double> labels(90);
    for (std::size_t i = 0; i < 90; ++i) labels[i] = y[i] == k ? 1.0 : -1.0;
    EXPECT_EQ(model.classifiers[k], train_binary_svm(z, labels, 5, svm.seed + k, svm.c, svm.learning_rate)) << k;
  }

  // With no scale statistics set, inputs are used raw. Feature weights of 0 and intercepts of 1, 1
  // and 0 give the decision values.
  TrainedLinearSVM ties;
  ties.classifiers = {{0, 1}, {0, 1}, {0, 0}};
  ties.n_classes = 3;
  ties.feature_names = {"x0"};
  auto p = std::get<ClassificationPrediction>(ties.predict(Matrix(1, 1, {7})).value());  // raw: d = [1, 1, 0]
  // The tie between classes 0 and 1 goes to the higher index. With three classes the probabilities
  // are a softmax of the decision values: e / (2e + 1) ≈ 0.4223 and 1 / (2e + 1) ≈ 0.1554.
  EXPECT_EQ(p.predicted[0], 1u);
  EXPECT_NEAR((*p.probabilities)(0, 0), 0.4223187982515182, 1e-15);
  EXPECT_NEAR((*p.probabilities)(0, 2), 0.15536240349696362, 1e-15);
}

// Wraps a model record in the file's top-level object so the parser sees a whole model file.
std::string envelope(const std::string& record) {
  return R"({"format_version": 1, "torvo_version": "3.2.0", "model": )" + record + "}";
}

TEST(LinearClassifierRecords, RoundTripOptionalStatisticsAndRefusals) {
  auto task = ClassificationTask::create("t", Matrix(4, 1, {1, 2, 3, 4}), {0, 0, 1, 1}).value();
  // For both learners, writing, reading back and writing again must reproduce the same text.
  for (bool svm : {false, true}) {
    auto fitted = svm ? LinearSVM().train_classif(task) : LogisticRegression().train_classif(task);
    const std::string text = model_file_text(*(*fitted)->to_serializable()).value();
    auto back = parse_model_file(text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(model_file_text(**back).value(), text);
  }
  const std::string arrays = R"("classifiers": [{"v": 1, "dim": [2], "data": [2.0, -1.0]}], "n_classes": 2,
      "feature_names": ["a"])";
  // A LinearSVM record may omit both scale lists and still parse, and a two-class model holds one
  // weight array.
  auto raw = parse_model_file(envelope(R"({"model_type": "LinearSVM", )" + arrays + "}"));
  ASSERT_TRUE(raw.ok()) << raw.error().display();
  auto p = std::get<ClassificationPrediction>((*raw)->predict(Matrix(2, 1, {0.4, 0.6})).value());
  EXPECT_EQ(p.predicted, (std::vector<std::uint64_t>{0, 1}));  // d = 2·x − 1 on the raw value
  // The same record is also accepted as a positional array in field order.
  auto positional = parse_model_file(envelope(
      R"(["LinearSVM", [{"v": 1, "dim": [2], "data": [2.0, -1.0]}], 2, ["a"]])"));
  EXPECT_TRUE(positional.ok()) << positional.error().display();
  // A LogisticRegression record without the scale lists is refused.
  auto logistic_missing = parse_model_file(envelope(R"({"model_type": "LogisticRegression", )" + arrays + "}"));
  EXPECT_NE(logistic_missing.error().display().find("missing field `scale_means`"), std::string::npos);

  struct Bad {
    std::string n_classes, names, stats, message;
  };
  const std::string w2 = R"({"v": 1, "dim": [2], "data": [2.0, -1.0]})";
  // Each case changes one field of a one-array record: a class count needing more arrays, a count
  // far beyond any array list, a zero count, an array one entry short of two features plus
  // intercept, and scale lists of unequal length. The huge-count message is cut because only a
  // prefix is matched.
  const Bad refused[] = {
      {"3", R"(["a"])", "", "n_classes 3 needs 3 weight array(s) but classifiers has 1"},
      {"1000000000000000000", R"(["a"])", "", "n_classes 1000000000000000000 needs 1000000000000000000 weight"},
      {"0", R"(["a"])", "", "n_classes is 0"},
      {"2", R"(["a", "b"])", "", "classifier 0 has 2 weights but the 2 features need 3"},
      {"2", R"(["a"])", R"(, "scale_stds": [1.0], "scale_means": [])", "scale_means has 0 and scale_stds 1 entries"},
  };
  for (const Bad& b : refused) {
    auto bad = parse_model_file(envelope(R"({"model_type": "LinearSVM", "classifiers": [)" + w2 +
                                         R"(], "n_classes": )" + b.n_classes + R"(, "feature_names": )" + b.names +
                                         b.stats + "}"));
    ASSERT_FALSE(bad.ok()) << b.message;
    // Every refusal must carry the record prefix followed by the case's message.
    EXPECT_NE(bad.error().display().find("invalid LinearSVM record: " + b.message), std::string::npos)
        << bad.error().display();
  }
}

}  // namespace
}  // namespace torvo
