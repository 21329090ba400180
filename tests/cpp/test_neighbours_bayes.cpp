// k-nearest neighbours and Gaussian naive Bayes: the worked examples, the neighbour order (ties,
// NaN), refusals in order, thread-count independence and the records' load-time rules.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "learner/knn/knn.hpp"
#include "learner/naive_bayes/gaussian_nb.hpp"
#include "platform/random_stream.hpp"
#include "serialize/model_file.hpp"

namespace torvo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Unwraps a prediction that must be a classification; std::get throws std::bad_variant_access if
// it holds the regression alternative.
const ClassificationPrediction& classes_of(const Result<Prediction>& p) {
  return std::get<ClassificationPrediction>(p.value());
}
const RegressionPrediction& values_of(const Result<Prediction>& p) { return std::get<RegressionPrediction>(p.value()); }

// Downcasts a fitted model so fields such as means can be read; dynamic_cast to a reference throws
// std::bad_cast when the concrete type differs.
template <class Model>
const Model& as(const Result<TrainedModelPtr>& fitted) {
  return dynamic_cast<const Model&>(*fitted.value());
}

// Keeps every other setting at its default so that only k varies, including values such as 0 or
// above the row count.
KNearestNeighbors knn_with(std::uint64_t k) {
  KNearestNeighbors knn;
  knn.k = k;
  return knn;
}

TEST(KNearestNeighbors, WorkedExamples) {
  const auto task = ClassificationTask::create("t", Matrix(3, 1, {0, 1, 3}), {0, 1, 1}).value();
  const auto fitted = knn_with(2).train_classif(task);
  // Query 0.4 lies 0.4, 0.6 and 2.6 from the rows, so its two neighbours carry labels 0 and 1 and
  // split the vote. Query 2 lies 1 from both rows holding label 1, giving class 1 probability 1.
  const auto tie = classes_of(fitted.value()->predict(Matrix(2, 1, {0.4, 2})));
  EXPECT_EQ(tie.predicted, (std::vector<std::uint64_t>{1, 1}));  // a vote tie goes to the higher class
  EXPECT_EQ(tie.probabilities->values(), (MatrixValues{0.5, 0.5, 0.0, 1.0}));
  // Query 2 against 0, 1, 3 gives distances 2, 1, 1; rows 1 and 2 tie and both come before row 0.
  EXPECT_EQ(k_nearest(Matrix(3, 1, {0, 1, 3}), std::vector<double>{2.0}, 2), (std::vector<std::size_t>{1, 2}));
  // Query 1 is equally far from both rows, so the tie keeps the lower index.
  EXPECT_EQ(k_nearest(Matrix(2, 1, {0, 2}), std::vector<double>{1.0}, 1), (std::vector<std::size_t>{0}));
  // Asking for 9 neighbours from two rows returns just the two, still in distance order.
  EXPECT_EQ(k_nearest(Matrix(2, 1, {0, 2}), std::vector<double>{1.0}, 9), (std::vector<std::size_t>{0, 1}));

  // Regression averages the neighbours' targets: query 0.4 takes rows 0 and 1, so (10 + 20) / 2 =
  // 15; with k 10, all three rows give (10 + 20 + 40) / 3 = 70 / 3.
  const auto reg = RegressionTask::create("t", Matrix(3, 1, {0, 1, 3}), {10, 20, 40}).value();
  EXPECT_EQ(values_of(knn_with(2).train_regress(reg).value()->predict(Matrix(1, 1, {0.4}))).predicted,
            (std::vector<double>{15}));
  // k above the row count uses every row.
  EXPECT_EQ(values_of(knn_with(10).train_regress(reg).value()->predict(Matrix(1, 1, {0.4}))).predicted,
            (std::vector<double>{70.0 / 3.0}));
  // Three class names of which two occur: rows three wide.
  const auto sparse = with_class_names(ClassificationTask::create("t", Matrix(2, 1, {0, 1}), {0, 2}).value(),
                                       {"a", "b", "c"});
  // Query 0.9 is nearest row 1, whose label is 2. The single neighbour puts all weight in the
  // third column even though class 1 never occurs in training.
  const auto wide = classes_of(knn_with(1).train_classif(sparse).value()->predict(Matrix(1, 1, {0.9})));
  EXPECT_EQ(wide.probabilities->values(), (MatrixValues{0, 0, 1}));
  EXPECT_EQ(wide.predicted, (std::vector<std::uint64_t>{2}));
}

// The same k of 0 runs through the first three calls, so each message shows which check comes
// first: weights before the NaN scan, and the NaN scan before the k check.
TEST(KNearestNeighbors, RefusalsInOrder) {
  Matrix x(4, 2, {0, 0, 1, 1, 2, 2, kNaN, 3});
  const auto task = ClassificationTask::create("t", x, {0, 1, 0, 1}).value();
  const auto weighted = with_weights(task, {1, 1, 1, 1});
  auto refused = knn_with(0).train_classif(weighted);
  EXPECT_EQ(refused.error().text(),
            "KNearestNeighbors does not support sample weights yet; remove sample_weight or use a weight-aware learner");
  refused = knn_with(0).train_classif(task);
  EXPECT_EQ(refused.error().text(), "NaN found at row 3, column 0");
  // Replacing the NaN passes the scan, leaving the k check as the first to fail.
  x(3, 0) = 3;
  const auto clean = RegressionTask::create("t", x, {0, 1, 2, 3}).value();
  refused = knn_with(0).train_regress(clean);
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().text(),
            "knn k must be at least 1 (got 0): with no neighbours every prediction would be NaN");
  // The model was trained on two columns; a three-column query fails with the trained and the
  // given widths.
  const auto mismatch = knn_with(1).train_regress(clean).value()->predict(Matrix(1, 3));
  EXPECT_EQ(mismatch.error(), TorvoError::dimension_mismatch(2, 3));
}

// The neighbour list is the start of a stable sort by distance (NaN last), for the insertion list
// and the selection alike, with many ties, infinities and NaN among the values.
TEST(KNearestNeighbors, NeighboursAreTheStartOfAStableSort) {
  auto rng = RandomStream::seeded(11);
  const double pool[] = {0.0, 1.0, 2.0, -1.0, kInf, -kInf, kNaN};
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t n = 150, p = 2;
    Matrix x(n, p);
    // The first ten trials draw training values only from the four finite entries of the pool,
    // which gives many ties. Later trials add both infinities and NaN, and every third trial also
    // puts them in the query.
    for (double& v : x.values_mut()) v = pool[rng.next_u64() % (trial < 10 ? 4 : 7)];
    std::vector<double> q(p);
    for (double& v : q) v = pool[rng.next_u64() % (trial % 3 == 0 ? 7 : 4)];
    std::vector<double> dist(n);
    for (std::size_t i = 0; i < n; ++i) {
      double s = -0.0;
      // An infinite coordinate minus the same infinity gives NaN, and any NaN makes the sum NaN;
      // an infinite difference alone squares to infinity.
      for (std::size_t j = 0; j < p; ++j) s += (x(i, j) - q[j]) * (x(i, j) - q[j]);
      dist[i] = std::sqrt(s);
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN distances compare as not less than anything, so NaN rows sort after every number and
    // keep index order among themselves. Equal distances also keep index order, because the sort
    // is stable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (std::isnan(dist[a])) return false;
      return std::isnan(dist[b]) || dist[a] < dist[b];
    });
    // The neighbour counts span one, a few, the adjacent pair 64 and 65, one short of every row,
    // and every row.
    for (std::size_t m : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{65}, std::size_t{149}, n}) {
      const std::vector<std::size_t> expected(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m));
      EXPECT_EQ(k_nearest(x, q, m), expected) << "trial " << trial << " m " << m;
    }
  }
}

// Different squared sums can share a root: 1 + 2^-52 and 1 both have the root 1. The rows then
// tie on distance and keep index order, though the later row has the smaller sum; so for the
// fitted model, for a model read from its file, and wherever the rows fall in the stored order.
TEST(KNearestNeighbors, EqualRootsOfDifferentSumsKeepIndexOrder) {
  const double tiny = std::ldexp(1.0, -26);  // tiny² = 2^-52: the row's sum is 1 + 2^-52
  // This guards the premise: if the root of 1 + 2^-52 were not exactly 1, the two rows would not
  // tie and the test would show nothing.
  ASSERT_EQ(std::sqrt(1.0 + tiny * tiny), 1.0);
  for (std::size_t before : {std::size_t{0}, std::size_t{5}, std::size_t{37}}) {
    // `before` far rows, then the row with the larger sum, then the row with sum exactly 1.
    Matrix x(before + 2, 2);
    // Far rows have a first coordinate of 9 or more, hence a distance of at least 9, so they never
    // enter the first two neighbours.
    for (std::size_t i = 0; i < before; ++i) x(i, 0) = 9.0 + static_cast<double>(i);
    x(before, 0) = 1.0;
    x(before, 1) = tiny;
    x(before + 1, 0) = 1.0;
    // Three identical queries at the origin, so every output row must give the same target.
    const Matrix queries(3, 2, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
    // k 1 picks row `before`, the earlier of the tied pair, even though its squared sum 1 + 2^-52
    // exceeds the next row's 1.
    EXPECT_EQ(k_nearest(x, std::vector<double>{0.0, 0.0}, 1), (std::vector<std::size_t>{before}));
    EXPECT_EQ(k_nearest(x, std::vector<double>{0.0, 0.0}, 2), (std::vector<std::size_t>{before, before + 1}));
    std::vector<double> targets(before + 2, 0.0);
    targets[before] = 1.0;  // the row a squared-sum comparison would wrongly pass over
    const auto fitted = knn_with(1).train_regress(RegressionTask::create("t", x, targets).value());
    // The fitted regressor is saved to text and parsed back, and both copies must pick the earlier
    // tied row's target 1.
    auto loaded = parse_model_file(model_file_text(as<TrainedKnnRegressor>(fitted)).value());
    const TrainedModel* models[] = {fitted.value().get(), loaded.value().get()};
    for (const TrainedModel* model : models)
      EXPECT_EQ(values_of(model->predict(queries)).predicted, (std::vector<double>{1.0, 1.0, 1.0})) << before;
  }
}

TEST(KNearestNeighbors, SameAnswersOnAnyThreadCount) {
  auto rng = RandomStream::seeded(5);
  Matrix x(3000, 4), q(500, 4);
  std::vector<std::uint64_t> y(3000);
  for (double& v : x.values_mut()) v = std::floor(rng.unit_double() * 4.0);  // many equal distances
  for (double& v : q.values_mut()) v = std::floor(rng.unit_double() * 4.0);
  for (auto& label : y) label = rng.next_u64() % 3;
  const auto model = knn_with(7).train_classif(ClassificationTask::create("t", x, y).value()).value();
  const auto all = classes_of(model->predict(q));
  // A one-thread arena runs predict serially. Its labels and probabilities must equal the default
  // parallel run exactly, not merely within a tolerance.
  tbb::task_arena one(1);
  one.execute([&] {
    const auto single = classes_of(model->predict(q));
    EXPECT_EQ(single.predicted, all.predicted);
    EXPECT_EQ(single.probabilities->values(), all.probabilities->values());
  });
}

TEST(KnnRecords, RoundTripAndLoadTimeRules) {
  const auto task = ClassificationTask::create("t", Matrix(3, 1, {0, 1, 3}), {0, 1, 1}).value();
  const auto fitted = knn_with(2).train_classif(task);
  // Saving, loading and saving again must reproduce the text byte for byte.
  const std::string text = model_file_text(*fitted.value()->to_serializable()).value();
  auto loaded = parse_model_file(text);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(model_file_text(*loaded.value()).value(), text);

  // Two stored rows of one feature, shared by the malformed records below; each case breaks
  // exactly one load-time rule.
  const std::string rows = R"("features": {"v": 1, "dim": [2, 1], "data": [0.0, 1.0]}, )";
  const std::pair<std::string, std::string> cases[] = {
      {R"("KnnClassifier", )" + rows + R"("target": [0, 2], "n_classes": 2, "k": 1)",
       "invalid KnnClassifier record: label 2 at row 1 is not below n_classes 2"},
      {R"("KnnClassifier", )" + rows + R"("target": [0, 0], "n_classes": 0, "k": 1)",
       "invalid KnnClassifier record: n_classes must be between 1 and 65536, got 0"},
      {R"("KnnClassifier", )" + rows + R"("target": [0, 0], "n_classes": 1000000000000000000, "k": 1)",
       "invalid KnnClassifier record: n_classes must be between 1 and 65536, got 1000000000000000000"},
      {R"("KnnClassifier", )" + rows + R"("target": [0], "n_classes": 1, "k": 1)",
       "invalid KnnClassifier record: 1 targets for 2 stored rows"},
      {R"("KnnRegressor", )" + rows + R"("target": [1.5, 2.5, 3.5], "k": 1)",
       "invalid KnnRegressor record: 3 targets for 2 stored rows"},
      {R"("KnnRegressor", )" + rows + R"("target": [1.5, 2.5], "k": 0)", "invalid KnnRegressor record: k must be at least 1"},
      {R"("KnnRegressor", "features": {"v": 1, "dim": [0, 1], "data": []}, "target": [], "k": 1)",
       "invalid KnnRegressor record: no stored rows"},
  };
  for (const auto& [fields, message] : cases) {
    const std::string kind = fields.substr(1, fields.find('"', 1) - 1);
    // Each record is wrapped into a format-version-1 file. A refused record reports kind Json, and
    // the message is matched as a substring because the full text may carry more.
    const std::string file = R"({"format_version": 1, "model": {"model_type": )" + fields + "}}";
    auto refused = parse_model_file(file);
    ASSERT_FALSE(refused.ok()) << fields;
    EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
    EXPECT_NE(refused.error().text().find(message), std::string::npos) << refused.error().text();
  }
}

TEST(KnnRecords, SaveRefusesAFileTooLargeToLoad) {
  const auto task = RegressionTask::create("t", Matrix(3, 1, {0, 1, 3}), {10, 20, 40}).value();
  const auto model = knn_with(2).train_regress(task).value()->to_serializable();
  // 100 is passed as the size limit. This model's text exceeds it, so saving fails rather than
  // producing a file that could not be loaded.
  const auto refused = model_file_text(*model, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
  EXPECT_EQ(refused.error().text(),
            "the model's file would be larger than 100 bytes, the largest model file that can be loaded; "
            "train with smaller training sets");
}

TEST(GaussianNB, WorkedExamples) {
  // Class 0 holds 0 and 2: mean 1, variance ((−1)² + 1²) / 2 = 1. Class 1 holds 10 and 12: mean
  // 11, variance 1. Each class has 2 of 4 rows, so prior 0.5.
  const auto task = ClassificationTask::create("t", Matrix(4, 1, {0, 2, 10, 12}), {0, 0, 1, 1}).value();
  const auto fitted = GaussianNB().train_classif(task);
  const auto& model = as<TrainedGaussianNB>(fitted);
  EXPECT_EQ(model.means, (std::vector<std::vector<double>>{{1}, {11}}));
  EXPECT_EQ(model.variances, (std::vector<std::vector<double>>{{1}, {1}}));
  EXPECT_EQ(model.class_priors, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(model.n_classes, 2u);
  // Query 6 is 5 from both means with equal variances and priors, giving 0.5 and 0.5; the tie
  // resolves to class 1. Query 1 is 0 and 10 from the means, so class 1's share is e^-50 / (1 +
  // e^-50), about 1.93e-22.
  const auto out = classes_of(model.predict(Matrix(2, 1, {6, 1})));
  EXPECT_EQ(out.predicted, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ((*out.probabilities)(0, 0), 0.5);
  EXPECT_EQ((*out.probabilities)(0, 1), 0.5);
  EXPECT_NEAR((*out.probabilities)(1, 1), 1.93e-22, 0.01e-22);

  // A class without rows: mean 0, variance 0, prior 0, probability 0.
  const auto three = with_class_names(task, {"a", "b", "c"});
  const auto wider_fit = GaussianNB().train_classif(three);
  const auto& wider = as<TrainedGaussianNB>(wider_fit);
  EXPECT_EQ(wider.means[2], std::vector<double>{0});
  EXPECT_EQ(wider.class_priors[2], 0.0);
  EXPECT_EQ((*classes_of(wider.predict(Matrix(1, 1, {0.0}))).probabilities)(0, 2), 0.0);

  // A one-row class has variance 0; its density uses the 1e-9 floor.
  const auto single = ClassificationTask::create("t", Matrix(3, 1, {0, 1, 5}), {0, 0, 1}).value();
  const auto floored_fit = GaussianNB().train_classif(single);
  const auto& floored = as<TrainedGaussianNB>(floored_fit);
  EXPECT_EQ(floored.variances[1][0], 0.0);
  const auto at_row = classes_of(floored.predict(Matrix(1, 1, {5.0})));
  // At 5, class 1's floored density is very large, while class 0 lies 4.5 away, nine of its
  // standard deviations, so class 1 wins.
  EXPECT_EQ(at_row.predicted, std::vector<std::uint64_t>{1});
}

// Wide enough that the fit reads its rows in several tiles and its columns in many blocks: every
// mean and variance must still be the plain sum over the class's rows in row order.
TEST(GaussianNB, TiledSumsEqualPlainRowOrderSums) {
  const std::size_t n = 2500, p = 700, k = 3;
  RandomStream rng = RandomStream::seeded(5);
  Matrix x(n, p);
  // Values near 1e3 and near 1e-3 are mixed, so any regrouping of the additions would likely
  // change the last bits, and the exact comparison below would catch it.
  for (double& v : x.values_mut()) v = rng.double_in(-1e3, 1e3) * (rng.coin() ? 1e-6 : 1.0);
  std::vector<std::uint64_t> y(n);
  for (auto& label : y) label = rng.index_in(0, k);
  const auto task = ClassificationTask::create("t", x, y).value();
  const auto fitted = GaussianNB().train_classif(task);
  const auto& model = as<TrainedGaussianNB>(fitted);
  for (std::size_t c = 0; c < k; ++c) {
    double count = 0.0;
    // The count is kept as a double so that sum / count matches a floating division exactly.
    for (std::uint64_t label : y) count += label == c ? 1.0 : 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (y[i] == c) sum += x(i, j);
      // The reference takes two passes: the mean first, then the mean squared deviation, dividing
      // by the count rather than by the count minus one.
      const double mean = sum / count;
      double squares = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        if (y[i] == c) squares += (x(i, j) - mean) * (x(i, j) - mean);
      // The comparison is exact equality, so the tiled fit must add in row order bit for bit.
      ASSERT_EQ(model.means[c][j], mean) << c << " " << j;
      ASSERT_EQ(model.variances[c][j], squares / count) << c << " " << j;
    }
  }
}

TEST(GaussianNB, RefusalsInOrder) {
  const auto task = ClassificationTask::create("t", Matrix(2, 1, {0, kNaN}), {0, 1}).value();
  // The task holds a NaN and is also weighted, so the weight refusal must come before the NaN
  // scan.
  EXPECT_EQ(GaussianNB().train_classif(with_weights(task, {1, 1})).error().text(),
            "GaussianNB does not support sample weights yet; remove sample_weight or use a weight-aware learner");
  EXPECT_EQ(GaussianNB().train_classif(task).error().text(), "NaN found at row 1, column 0");
  const auto reg = RegressionTask::create("t", Matrix(2, 1, {0, 1}), {0, 1}).value();
  // Regression is refused outright, with the learner's lowercase name in the message.
  EXPECT_EQ(GaussianNB().train_regress(reg).error().text(), "gaussian_nb does not support regression");
  const auto fitted = GaussianNB().train_classif(ClassificationTask::create("t", Matrix(2, 1, {0, 1}), {0, 1}).value());
  // Trained on one column, the model refuses a two-column query with the counts 1 and 2.
  EXPECT_EQ(fitted.value()->predict(Matrix(1, 2)).error(), TorvoError::dimension_mismatch(1, 2));
}

TEST(GaussianNB, SameAnswersOnAnyThreadCount) {
  auto rng = RandomStream::seeded(8);
  Matrix x(5000, 19), q(700, 19);
  std::vector<std::uint64_t> y(5000);
  for (double& v : x.values_mut()) v = rng.unit_double();
  for (double& v : q.values_mut()) v = rng.unit_double();
  for (auto& label : y) label = rng.next_u64() % 4;
  const auto task = ClassificationTask::create("t", x, y).value();
  // Training and prediction run once in the default arena and again in a one-thread arena. Means,
  // variances and probabilities must match exactly.
  const auto all = GaussianNB().train_classif(task);
  const auto all_pred = classes_of(all.value()->predict(q));
  tbb::task_arena one(1);
  one.execute([&] {
    const auto single = GaussianNB().train_classif(task);
    EXPECT_EQ(as<TrainedGaussianNB>(single).means, as<TrainedGaussianNB>(all).means);
    EXPECT_EQ(as<TrainedGaussianNB>(single).variances, as<TrainedGaussianNB>(all).variances);
    EXPECT_EQ(classes_of(single.value()->predict(q)).probabilities->values(), all_pred.probabilities->values());
  });
}

TEST(GaussianNBRecord, RoundTripAndLoadTimeRules) {
  const auto task = ClassificationTask::create("t", Matrix(4, 1, {0, 2, 10, 12}), {0, 0, 1, 1}).value();
  const auto fitted = GaussianNB().train_classif(task);
  const std::string text = model_file_text(*fitted.value()->to_serializable()).value();
  auto loaded = parse_model_file(text);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(model_file_text(*loaded.value()).value(), text);
  // Each record breaks one rule: the entry counts against n_classes, n_classes outside 1 to 65536,
  // or one class's mean and variance lengths against the feature count.
  const std::pair<std::string, std::string> cases[] = {
      {R"("means": [[1]], "variances": [[1]], "class_priors": [1], "n_classes": 2, "feature_names": ["x0"])",
       "means, variances and class_priors have 1, 1 and 1 entries but n_classes is 2"},
      {R"("means": [[1]], "variances": [[1]], "class_priors": [1], "n_classes": 1000000000000000000, "feature_names": ["x0"])",
       "n_classes must be between 1 and 65536, got 1000000000000000000"},
      {R"("means": [], "variances": [], "class_priors": [], "n_classes": 0, "feature_names": ["x0"])",
       "n_classes must be between 1 and 65536, got 0"},
      {R"("means": [[1, 2]], "variances": [[1]], "class_priors": [1], "n_classes": 1, "feature_names": ["x0"])",
       "class 0 has 2 means and 1 variances for 1 features"},
  };
  for (const auto& [fields, message] : cases) {
    auto refused = parse_model_file(R"({"format_version": 1, "model": {"model_type": "GaussianNB", )" + fields + "}}");
    ASSERT_FALSE(refused.ok()) << fields;
    EXPECT_EQ(refused.error().kind(), TorvoError::Kind::Json);
    EXPECT_NE(refused.error().text().find("invalid GaussianNB record: " + message), std::string::npos)
        << refused.error().text();
  }
  // An infinite feature would give an infinite mean: refused at training, so no such model reaches save.
  const auto wild = GaussianNB().train_classif(ClassificationTask::create("t", Matrix(2, 1, {kInf, 1}), {0, 1}).value());
  ASSERT_FALSE(wild.ok());
  // The infinite value is refused as an invalid parameter at training, not as a Json error at load
  // time.
  EXPECT_EQ(wild.error().kind(), TorvoError::Kind::InvalidParameter);
}

}  // namespace
}  // namespace torvo
