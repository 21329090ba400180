// Dynamic ensemble selection: the DSEL size rule, and batch prediction against the literal
// one-row-per-model walk.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "meta/des.hpp"
#include "registry/learner_factory.hpp"
#include "platform/random_stream.hpp"

using namespace torvo;

// Rounds n·fraction half away from zero, then clamps to [1, n-1]: 10·0.25 = 2.5 gives 3, 2·0.3 =
// 0.6 gives 1, and NaN or non-positive fractions give 1.
TEST(DynamicEnsembleSplit, DselSizeRoundsHalfAwayAndClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dsel_size(10, 0.3), 3u);
  EXPECT_EQ(dsel_size(10, 0.25), 3u);
  EXPECT_EQ(dsel_size(10, 0.24), 2u);
  for (double tiny : {0.0, -0.3, -inf, std::nan("")}) EXPECT_EQ(dsel_size(10, tiny), 1u) << tiny;
  for (double big : {1.0, 2.0, 1e300, inf}) EXPECT_EQ(dsel_size(10, big), 9u) << big;
  EXPECT_EQ(dsel_size(2, 0.3), 1u);
}

TEST(DynamicEnsemblePredict, BatchLabelsEqualOneRowPredictions) {
  RandomStream rng = RandomStream::seeded(5);
  const std::size_t n = 240;
  Matrix x(n, 3);
  std::vector<std::uint64_t> y(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < 3; ++c) x(r, c) = rng.unit_double() * 4.0 - 2.0;
    // Labels 0 to 2: one for the first sign test, plus one more when x2 > 1.2.
    y[r] = (x(r, 0) + x(r, 1) * x(r, 2) > 0) + (x(r, 2) > 1.2);
  }
  auto task = ClassificationTask::create("py", x, y).value();
  DynamicEnsemble des;
  for (const char* id : {"gaussian_nb", "knn", "decision_tree"})
    des.bases.push_back(factory_from_id(id, "validated in DynamicEnsemble::new"));
  // k runs from 0 to far beyond the 240 training rows, so both paths must agree at these extremes
  // too.
  for (std::size_t k : {0, 1, 7, 1000}) {
    des.k_neighbors = k;
    auto trained = des.train_classif(task);
    ASSERT_TRUE(trained.ok());
    const auto& model = dynamic_cast<const TrainedDES&>(*trained.value());
    Matrix queries = x;
    // A NaN and an inf query must also give identical labels and probabilities on both paths.
    queries(3, 1) = std::nan("");
    queries(4, 0) = std::numeric_limits<double>::infinity();
    auto batch = model.predict(queries);
    auto literal = model.predict_row_by_row(queries);
    ASSERT_TRUE(batch.ok() && literal.ok());
    const auto& a = std::get<ClassificationPrediction>(batch.value());
    const auto& b = std::get<ClassificationPrediction>(literal.value());
    EXPECT_EQ(a.predicted, b.predicted) << k;
    EXPECT_EQ(*a.probabilities, *b.probabilities) << k;
    EXPECT_EQ(model.predict(Matrix(2, 4)).error().display(), "dimension mismatch: expected 3, got 4");
  }
}

// With no bases there are no votes: each row gets 1/3 per class, and the tie goes to the highest
// class, 2.
TEST(DynamicEnsemblePredict, WithoutModelsEveryRowGetsTheLastClassUniformly) {
  auto task = ClassificationTask::create("py", Matrix(5, 1), {0, 1, 2, 0, 1}).value();
  DynamicEnsemble des;
  auto trained = des.train_classif(task);
  ASSERT_TRUE(trained.ok());
  auto p = trained.value()->predict(Matrix(2, 1));
  const auto& c = std::get<ClassificationPrediction>(p.value());
  EXPECT_EQ(c.predicted, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ((*c.probabilities)(1, 0), 1.0 / 3.0);
}
