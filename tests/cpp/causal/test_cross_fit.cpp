// What Python cannot reach of the cross-fitting: the weight-to-copies rule of the R-learner, and that
// the three out-of-fold procedures cut the rows into the very same folds for the same settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "causal/meta_learners/cross_fit.hpp"
#include "causal/meta_learners/r_learner.hpp"
#include "resample/resample.hpp"

using namespace torvo;

namespace {

std::vector<std::size_t> repeated(std::size_t position, std::size_t times) {
  return std::vector<std::size_t>(times, position);
}

std::vector<std::size_t> joined(std::vector<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Answers every row it is asked about with the sum of column 0 over all rows of that call: with the
// row index in column 0, the same number for every row of one held-out fold, whatever it trained on.
class FoldSum final : public TrainedModel {
 public:
  explicit FoldSum(bool classification) : classification_(classification) {}
  Result<Prediction> predict(const Matrix& x) const override {
    double sum = 0.0;
    for (std::size_t r = 0; r < x.rows(); ++r) sum += x(r, 0);
    if (!classification_) return Prediction(RegressionPrediction{std::vector<double>(x.rows(), sum), std::nullopt});
    ClassificationPrediction c;
    c.predicted.assign(x.rows(), 0);
    c.probabilities = Matrix(x.rows(), 2);
    for (std::size_t r = 0; r < x.rows(); ++r) (*c.probabilities)(r, 1) = sum;
    return Prediction(std::move(c));
  }

 private:
  bool classification_;
};

class FoldSumLearner final : public Learner {
 public:
  std::string_view id() const override { return "fold_sum"; }
  Result<TrainedModelPtr> train_classif(const ClassificationTask&) const override {
    return TrainedModelPtr(std::make_unique<FoldSum>(true));
  }
  Result<TrainedModelPtr> train_regress(const RegressionTask&) const override {
    return TrainedModelPtr(std::make_unique<FoldSum>(false));
  }
  LearnerCapabilities properties() const override { return {}; }
};

const LearnerFactory kFoldSum = [] { return Result<LearnerPtr>(std::make_unique<FoldSumLearner>()); };

// Row i's fold fingerprint straight from the splitter: the sum of the test indices of its fold.
std::vector<double> fold_sums(std::size_t n, std::size_t k, std::uint64_t seed) {
  std::vector<double> out(n, -1.0);
  for (const Split& fold : CrossValidation(k, seed).splits(n).value()) {
    double sum = 0.0;
    for (std::size_t i : fold.test) sum += static_cast<double>(i);
    for (std::size_t i : fold.test) out[i] = sum;
  }
  return out;
}

}  // namespace

TEST(ReplicateByWeight, CopiesFollowTheQuotientRoundedAndClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> weights;
    std::vector<std::size_t> positions;
  };
  const std::vector<Case> cases = {
      {{1.0, 1.0, 1.0}, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {{1.0, 3.0}, {0, 0, 1, 1, 1, 1, 1}},              // 1.5 and 4.5: halves away from zero
      {{1.0, 100.0}, joined({repeated(0, 1), repeated(1, 6)})},  // 0.059 up to 1, 5.94 to 6
      {{0, 0, 0, 0, 0, 0, 1.0}, {0, 1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
      {{}, {}},
      {{1.0, nan, 1.0}, {}},  // a NaN weight makes the mean NaN: every quotient NaN, no copies
  };
  for (const Case& c : cases) EXPECT_EQ(replicate_by_weight(c.weights), c.positions);
}

TEST(CrossFit, EveryProcedureSeesTheSameFolds) {
  const std::size_t n = 23;
  Matrix x(n, 2);
  std::vector<std::uint64_t> treatment(n);
  std::vector<double> outcome(n);
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = static_cast<double>(i);
    treatment[i] = i % 2;
    outcome[i] = static_cast<double>(i) * 0.5;
  }
  for (std::uint64_t seed : {std::uint64_t{42}, std::uint64_t{7}}) {
    const std::vector<double> expected = fold_sums(n, 4, seed);
    const auto m = oof_regression(x, outcome, kFoldSum, 4, seed);
    const auto e = oof_propensity(x, treatment, kFoldSum, 4, seed);
    const auto mu = oof_regression_by_arm(x, treatment, outcome, kFoldSum, kFoldSum, 4, seed);
    ASSERT_TRUE(m.ok() && e.ok() && mu.ok());
    EXPECT_EQ(m.value(), expected);
    EXPECT_EQ(e.value(), expected);
    EXPECT_EQ(mu.value().mu0, expected);
    EXPECT_EQ(mu.value().mu1, expected);
  }
  EXPECT_NE(fold_sums(n, 4, 42), fold_sums(n, 4, 7));  // the seed does move the folds
}

TEST(CrossFit, FoldWithoutAnArmIsRefusedByTheArmProceduresOnly) {
  // Four units, both treated ones in one test fold of two: that fold's training part has no treated unit.
  const std::size_t n = 4;
  Matrix x(n, 1);
  for (std::size_t i = 0; i < n; ++i) x(i, 0) = static_cast<double>(i);
  const std::vector<Split> folds = CrossValidation(2, 42).splits(n).value();
  std::vector<std::uint64_t> treatment(n, 0);
  for (std::size_t i : folds[0].test) treatment[i] = 1;
  const std::vector<double> outcome(n, 1.0);
  const char* text = "a cross-fitting fold has no units in one treatment arm; use fewer folds or more data";
  EXPECT_EQ(oof_propensity(x, treatment, kFoldSum, 2, 42).error().text(), text);
  EXPECT_EQ(oof_regression_by_arm(x, treatment, outcome, kFoldSum, kFoldSum, 2, 42).error().text(), text);
  EXPECT_TRUE(oof_regression(x, outcome, kFoldSum, 2, 42).ok());
}
